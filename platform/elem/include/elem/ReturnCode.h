#pragma once

#include <string_view>

namespace elem {

// Return codes of instruction batches and node property setters.
struct ReturnCode {
    enum : int {
        Ok = 0,
        UnknownNodeType = 1,
        NodeNotFound = 2,
        NodeAlreadyExists = 3,
        NodeTypeAlreadyExists = 4,
        InvalidPropertyType = 5,
        InvalidPropertyValue = 6,
        InvariantViolation = 7,
        InvalidInstructionFormat = 8,
    };

    // The message of a code; any code outside 0 to 8 has its own message. Never fails.
    static std::string_view describe(int code) noexcept;
};

} // namespace elem
