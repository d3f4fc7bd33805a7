/*
 * Turns a numeric return code into its message by searching a constant table, with one fixed text
 * for a number the table lacks.
 */
#include "elem/ReturnCode.h"

#include <array>

namespace elem {

namespace {

struct CodeText {
    int code;
    std::string_view text;
};

// The one table of codes and their texts.
constexpr std::array<CodeText, 9> kCodes{{
    {ReturnCode::Ok, "Ok"},
    {ReturnCode::UnknownNodeType, "Node type not recognized"},
    {ReturnCode::NodeNotFound, "Node not found"},
    {ReturnCode::NodeAlreadyExists, "Attempting to create a node that already exists"},
    {ReturnCode::NodeTypeAlreadyExists, "Attempting to create a node type that already exists"},
    {ReturnCode::InvalidPropertyType, "Invalid value type for the given node property"},
    {ReturnCode::InvalidPropertyValue, "Invalid value for the given node property"},
    {ReturnCode::InvariantViolation, "Invariant violation"},
    {ReturnCode::InvalidInstructionFormat, "Invalid instruction format"},
}};

constexpr std::string_view kUnknownCode = "Return code not recognized";

} // namespace

std::string_view ReturnCode::describe(int code) noexcept
{
    // Codes are compared by value, not used as an index, so the rows may stand in any order and a
    // code such as -1 or 9 just runs off the end of the loop.
    for (auto const& entry : kCodes)
        if (entry.code == code)
            return entry.text;
    return kUnknownCode;
}

} // namespace elem
