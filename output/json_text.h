// Text as a JSON string, for the receiver's and the probe's reports.
#ifndef TOLVANE_OUTPUT_JSON_TEXT_H
#define TOLVANE_OUTPUT_JSON_TEXT_H

#include <string>

// The value in quotes; quotes and backslashes escaped, control characters as
// \u00XX. Other bytes pass as they are (answers need not be UTF-8).
std::string JsonString(const std::string &value);

#endif
