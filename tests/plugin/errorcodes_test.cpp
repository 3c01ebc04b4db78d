/*
 * Checks the two lookups that turn an outcome into what the page is told. One gives the message
 * text for a page code, with a fallback text for codes it does not know; the other translates an
 * installer's error number into a page code. Both are plain functions of their argument, so the
 * tests need no fixture and no order.
 */
#include "plugin/errorcodes.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Covers the codes 0 to 16 without a gap. Success has an empty text rather than null, so a caller
// can use the result as a string in either case.
TEST(ErrorCodes, EveryCodeHasItsText) {
    const struct {
        int32_t code;
        const char* text;
    } rows[] = {
        {0, ""},
        {1, "Skarvel has run out of memory. Please restart your browser and try again."},
        {2, "Skarvel has experienced a failure. Please restart your browser and try again."},
        {3, "An instance of Skarvel is already running. Please close this web page."},
        {4, "Unable to perform the requested operation. Skarvel is already running."},
        {5, "Skarvel has experienced an installation error. Please try again."},
        {6, "Skarvel is unable to find its file manifest on the remote server. Please try again later."},
        {7, "Skarvel is unable to parse its file manifest. Please try again later."},
        {8, "Skarvel is unable to write its local file manifest. Please close the web browser and try again."},
        {9, "Skarvel has experienced an error downloading its file manifest. Please try again later."},
        {10, "Skarvel is unable to create a required game file. Please close the web browser and try again."},
        {11, "Skarvel is unable to find a required game file on the remote server. Please try again later."},
        {12, "Skarvel has experienced an error downloading a required game file. Please try again later."},
        {13, "The operation can not be completed because Skarvel is not running."},
        {14, "Skarvel core entrypoint missing."},
        {15, "Skarvel core extraction failed."},
        {16, "Skarvel game thread failed to start."},
    };
    for (const auto& row : rows) EXPECT_STREQ(GetErrorCodeMessage(row.code), row.text) << row.code;
}

TEST(ErrorCodes, CodesOutsideTheTableGiveTheFailureText) {
    // 17 is the first code past the table, and the negative ones would index before its start, so
    // both ends need a check.
    for (int32_t code : {17, 1000, -1, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(GetErrorCodeMessage(code), GetErrorCodeMessage(PLUGIN_ERR_FAILURE)) << code;
}

TEST(ErrorCodes, InstallationErrorsMapToPageCodes) {
    // Each pair is the installer's number, then the page code. The order is not kept, so no offset
    // would do: 2 becomes 9, but 3 becomes 7. Unlisted numbers such as 1000 and -1 end up at 5,
    // the general installation error, as 8 does.
    const int32_t expected[][2] = {{0, 0},  {1, 6},  {2, 9}, {3, 7},    {4, 8}, {5, 11},
                                   {6, 12}, {7, 10}, {8, 5}, {1000, 5}, {-1, 5}};
    for (const auto& row : expected) EXPECT_EQ(PageCodeOfInstallError(row[0]), row[1]) << row[0];
}

}  // namespace
