// Text as a JSON string, for the receiver's and the probe's reports.
#ifndef TOLVANE_OUTPUT_JSON_TEXT_H
#define TOLVANE_OUTPUT_JSON_TEXT_H

#include <string>

// The value in quotes; quotes and backslashes escaped, control characters as
// \u00XX. Well-formed UTF-8 passes as it is; anything else (the value comes
// from a peer or a command line and need not be UTF-8) becomes U+FFFD, one
// for each longest well-formed beginning of a sequence or stray byte, so that
// the JSON is always UTF-8.
std::string JsonString(const std::string &value);

#endif
