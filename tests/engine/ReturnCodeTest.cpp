/*
 * Pins the message text of each return code, and the one text that stands for numbers without a
 * message of their own.
 */
#include <gtest/gtest.h>

#include "elem/ReturnCode.h"

TEST(EngineReturnCode, EveryCodeHasItsMessage)
{
    struct Case {
        int code;
        char const* message;
    };
    // 9 is the first number without its own message, and -1 and 2147483647 lie at the far ends of
    // what a caller might pass.
    Case const cases[] = {
        {0, "Ok"},
        {1, "Node type not recognized"},
        {2, "Node not found"},
        {3, "Attempting to create a node that already exists"},
        {4, "Attempting to create a node type that already exists"},
        {5, "Invalid value type for the given node property"},
        {6, "Invalid value for the given node property"},
        {7, "Invariant violation"},
        {8, "Invalid instruction format"},
        {9, "Return code not recognized"},
        {-1, "Return code not recognized"},
        {2147483647, "Return code not recognized"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(elem::ReturnCode::describe(c.code), c.message) << c.code;
    EXPECT_EQ(elem::ReturnCode::InvalidInstructionFormat, 8);
}
