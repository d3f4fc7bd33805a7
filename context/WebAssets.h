// The web UI's asset table, packed from assets/web at build time.
#pragma once

#include <memory>

#include "context/AssetTable.h"

namespace tavrin::context {

namespace generated {
extern const AssetMap kWebAssets;
}

inline std::shared_ptr<const webview::AssetTable> webAssets() {
  return std::make_shared<EmbeddedAssets>(generated::kWebAssets);
}

}  // namespace tavrin::context
