/*
 * Turns JavaScript source, or a script pack holding source and a V8 code cache, into compiled
 * scripts and runs them. Evaluating and preparing both look at the buffer first: a pack goes
 * through loadScriptPack, plain text is compiled directly. A prepared script carries its source,
 * its cache and a slot with the compiled handle, and compiled_ shares that slot so the runtime can
 * release the handle once the script is gone. A slot serves only the runtime whose id it records;
 * another runtime compiles again from the source and cache.
 */
#include "V8RuntimeImpl.h"

// Evaluating sources, prepared scripts and script containers.

#include "EngineAdapters.h"

namespace tavrin::js::detail {

// ---- scripts -------------------------------------------------------------------------------------------

v8::Local<v8::String> Impl::sourceString(const std::shared_ptr<const jsi::Buffer>& bytes, std::string_view text) {
  // V8 reads an external one-byte string as Latin-1, so only pure ASCII may go in as raw bytes:
  // the two UTF-8 bytes of "é" would become two characters. Other text is decoded by toV8String.
  // The size test comes first, which spares short text the scan.
  if (text.size() >= kExternalSourceMinimum && isAscii(text.data(), text.size())) {
    v8::Local<v8::String> out;
    // V8 reads the characters in place for as long as the string lives, so the resource is given
    // the shared buffer as well as the text.
    if (v8::String::NewExternalOneByte(isolate_, makeBufferSource(bytes, text)).ToLocal(&out)) return out;
    throw jsi::JSINativeException(kStringTooLong);
  }
  return toV8String(text);
}

jsi::Value Impl::evaluateJavaScript(const std::shared_ptr<const jsi::Buffer>& buffer, const std::string& sourceURL) {
  if (looksLikeScriptPack(buffer->data(), buffer->size())) {
    ScriptPackLoad load = loadScriptPack(buffer, sourceURL);
    if (load.fault != ScriptPackFault::none) {
      throw jsi::JSINativeException(sourceURL + " is not a usable script pack" +
                                    (load.reason.empty() ? std::string() : ": " + load.reason));
    }
    // The load has just filled a slot with this runtime's id, so this call binds that script
    // instead of compiling it a second time.
    return evaluatePreparedJavaScript(load.script);
  }
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const std::string_view text(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  v8::ScriptOrigin origin(isolate_, toV8String(sourceURL));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  // Run is reached only if the compile gave a script. A syntax error and an exception thrown by
  // the running script both end in throwPending.
  if (!v8::Script::Compile(context(), sourceString(buffer, text), &origin).ToLocal(&script) ||
      !script->Run(context()).ToLocal(&result)) {
    throwPending(tryCatch);
  }
  throwIfOutOfMemory();
  return own(result);
}

// Releases compiled handles that no prepared script uses any more. compiled_ holds one reference
// itself, so a slot with a living script counts at least 2 and stays, while a count of 1 means
// only the list is left. Dropping a prepared script therefore does not release its handle; that
// waits for the next prepare or pack load.
void Impl::pruneCompiled() {
  std::erase_if(compiled_, [](const std::shared_ptr<CompiledSlot>& slot) {
    if (slot.use_count() > 1) return false;
    slot->script.Reset();
    return true;
  });
}

std::shared_ptr<const jsi::PreparedJavaScript> Impl::prepareJavaScript(const std::shared_ptr<const jsi::Buffer>& buffer,
                                                                     std::string sourceURL) {
  if (looksLikeScriptPack(buffer->data(), buffer->size())) {
    ScriptPackLoad load = loadScriptPack(buffer, sourceURL);
    if (load.fault != ScriptPackFault::none) {
      throw jsi::JSINativeException(sourceURL + " is not a usable script pack" +
                                    (load.reason.empty() ? std::string() : ": " + load.reason));
    }
    return load.script;
  }
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  auto prepared = std::make_shared<PreparedScript>();
  prepared->bytes = buffer;
  prepared->source = std::string_view(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  prepared->url = std::move(sourceURL);
  v8::ScriptOrigin origin(isolate_, toV8String(prepared->url));
  v8::ScriptCompiler::Source source(sourceString(buffer, prepared->source), origin);
  v8::Local<v8::UnboundScript> unbound;
  // Nothing is run here, but a syntax error already surfaces at this point.
  if (!v8::ScriptCompiler::CompileUnboundScript(isolate_, &source).ToLocal(&unbound)) throwPending(tryCatch);
  // The cache lets another runtime evaluate it without compiling again.
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache(v8::ScriptCompiler::CreateCodeCache(unbound));
  // The data V8 made is freed with the unique_ptr on return, so the bytes are copied into the
  // prepared script. Without a cache, ownCache stays empty and another runtime compiles from
  // source alone.
  if (cache) prepared->ownCache.assign(cache->data, cache->data + cache->length);
  prepared->cache = prepared->ownCache;
  pruneCompiled();
  prepared->compiled = std::make_shared<CompiledSlot>();
  prepared->compiled->runtimeId = id_;
  prepared->compiled->script.Reset(isolate_, unbound);
  compiled_.push_back(prepared->compiled);
  return prepared;
}

jsi::Value Impl::evaluatePreparedJavaScript(const std::shared_ptr<const jsi::PreparedJavaScript>& js) {
  // The cast gives null both for a null pointer and for a script prepared by another kind of
  // runtime, so both are refused with the same message.
  auto* prepared = dynamic_cast<const PreparedScript*>(js.get());
  if (!prepared) throw jsi::JSINativeException(kForeignPrepared);
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::UnboundScript> unbound;
  // A handle is valid only in the isolate that made it, so the id is compared before the handle is
  // touched.
  if (prepared->compiled && prepared->compiled->runtimeId == id_ && !prepared->compiled->script.IsEmpty()) {
    unbound = strong(prepared->compiled->script);
  } else {
    v8::ScriptOrigin origin(isolate_, toV8String(prepared->url));
    // Source takes ownership of this CachedData object and deletes it. BufferNotOwned leaves the
    // bytes themselves with the prepared script, which must outlive the compile.
    auto* cached = prepared->cache.empty()
                       ? nullptr
                       : new v8::ScriptCompiler::CachedData(prepared->cache.data(), int(prepared->cache.size()),
                                                            v8::ScriptCompiler::CachedData::BufferNotOwned);
    v8::ScriptCompiler::Source source(sourceString(prepared->bytes, prepared->source), origin, cached);
    // If V8 rejects the cache here it compiles the source in full, so a stale cache costs time but
    // does not fail the evaluation.
    if (!v8::ScriptCompiler::CompileUnboundScript(
             isolate_, &source, cached ? v8::ScriptCompiler::kConsumeCodeCache : v8::ScriptCompiler::kNoCompileOptions)
             .ToLocal(&unbound)) {
      throwPending(tryCatch);
    }
  }
  v8::Local<v8::Value> result;
  if (!unbound->BindToCurrentContext()->Run(context()).ToLocal(&result)) throwPending(tryCatch);
  throwIfOutOfMemory();
  return own(result);
}

// Reports an unusable pack through load.fault and load.reason rather than by throwing, and sets
// load.script only on full success. Termination is the exception: it is thrown, because it says
// nothing about the pack.
ScriptPackLoad Impl::loadScriptPack(std::shared_ptr<const jsi::Buffer> bytes, const std::string& sourceURL) {
  ScriptPackLoad load;
  const ScriptPackView view = readScriptPack(bytes->data(), bytes->size());
  load.fault = view.fault;
  load.version = view.version;
  load.reason = view.reason;
  if (view.fault != ScriptPackFault::none) return load;
  // A code cache fits only the V8 version that made it. Comparing the versions first gives a
  // reason that names both, before V8 sees the cache.
  if (view.engine != engineVersion()) {
    load.fault = ScriptPackFault::rejected;
    load.reason = "its code cache was made by V8 " + std::string(view.engine) + ", and this player runs V8 " +
                  std::string(engineVersion());
    return load;
  }
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  auto prepared = std::make_shared<PreparedScript>();
  prepared->bytes = bytes;
  prepared->source = view.source;
  prepared->cache = view.cache;
  prepared->url = sourceURL;
  v8::ScriptOrigin origin(isolate_, toV8String(sourceURL));
  auto* cached = new v8::ScriptCompiler::CachedData(view.cache.data(), int(view.cache.size()),
                                                    v8::ScriptCompiler::CachedData::BufferNotOwned);
  v8::ScriptCompiler::Source source(sourceString(bytes, view.source), origin, cached);
  v8::Local<v8::UnboundScript> unbound;
  const bool compiled =
      v8::ScriptCompiler::CompileUnboundScript(isolate_, &source, v8::ScriptCompiler::kConsumeCodeCache).ToLocal(&unbound);
  // This has to be tested before the compile result: V8 can reject the cache and still compile the
  // source, so success alone does not show that the cache was used.
  if (source.GetCachedData()->rejected) {
    load.fault = ScriptPackFault::rejected;
    load.reason = kCacheRejected;
    return load;
  }
  if (!compiled) {
    if (tryCatch.HasTerminated()) throwTermination();
    load.fault = ScriptPackFault::rejected;
    v8::Local<v8::Value> exception = tryCatch.Exception();
    v8::Local<v8::String> text;
    // Converting the exception to text can itself fail, in which case the general reason is used.
    load.reason = !exception.IsEmpty() && exception->ToString(context()).ToLocal(&text) ? toUtf8(text) : kCacheRejected;
    return load;
  }
  pruneCompiled();
  prepared->compiled = std::make_shared<CompiledSlot>();
  prepared->compiled->runtimeId = id_;
  prepared->compiled->script.Reset(isolate_, unbound);
  compiled_.push_back(prepared->compiled);
  load.script = std::move(prepared);
  return load;
}

// Compiles the text without running it and writes source, cache and engine version into one pack.
// loadScriptPack later compares that version with its own.
std::vector<uint8_t> Impl::packScript(std::string_view text, const std::string& sourceURL) {
  if (text.size() > UINT32_MAX) throw jsi::JSINativeException(kStringTooLong);
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::ScriptOrigin origin(isolate_, toV8String(sourceURL));
  // The text comes without a shared buffer that could keep it alive, so it is copied into V8
  // rather than passed through sourceString.
  v8::ScriptCompiler::Source source(toV8String(text), origin);
  v8::Local<v8::UnboundScript> unbound;
  if (!v8::ScriptCompiler::CompileUnboundScript(isolate_, &source).ToLocal(&unbound)) throwPending(tryCatch);
  std::unique_ptr<v8::ScriptCompiler::CachedData> cache(v8::ScriptCompiler::CreateCodeCache(unbound));
  if (!cache) throw jsi::JSINativeException("V8 made no code cache");
  return writeScriptPack(text, std::span<const uint8_t>(cache->data, size_t(cache->length)), engineVersion());
}

}  // namespace tavrin::js::detail
