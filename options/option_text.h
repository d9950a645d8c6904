// Reading the programs' options: "/name=value" words separated by blanks,
// the names compared without regard to case. Shared by the sender's, the
// receiver's and the probe's parsers (C++ only).
#ifndef TOLVANE_OPTIONS_OPTION_TEXT_H
#define TOLVANE_OPTIONS_OPTION_TEXT_H

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

// The programs' options: "/name=" compared without regard to case (`prefix`
// in lower case).
inline bool StartsWithIgnoringCase(const char *text, const char *prefix)
{
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// A word that ends in '=' takes a value; any other is a switch.
inline bool OptionTakesValue(const char *word)
{
    const size_t length = std::strlen(word);
    return length > 0 && word[length - 1] == '=';
}

// Whether the option's `word` (lower case) begins text[at]; a switch must be
// the whole word.
inline bool OptionWordAt(const char *word, const char *text, size_t at)
{
    if (!StartsWithIgnoringCase(text + at, word)) {
        return false;
    }
    const char after = text[at + std::strlen(word)];
    return OptionTakesValue(word) || after == ' ' || after == '\0';
}

// The value behind "name=" at text[*at]: up to the next blank, or between
// double quotes. False for a quote that does not close.
inline bool TakeOptionValue(const char *text, size_t *at, std::string *value)
{
    value->clear();
    if (text[*at] == '"') {
        const char *end = std::strchr(text + *at + 1, '"');
        if (end == nullptr) {
            return false;
        }
        value->assign(text + *at + 1, end);
        *at = static_cast<size_t>(end - text) + 1;
        return true;
    }
    while (text[*at] != ' ' && text[*at] != '\0') {
        value->push_back(text[(*at)++]);
    }
    return true;
}

// Walks the blank-separated options of `text` (null: none) against `table`:
// for each, the first entry for which names(entry, text, at) holds, then
// take(entry, &at), which moves `at` past the option and its value and says
// whether it was good (setting *error if not). False, with *error set, for a
// word no entry names.
template <typename Entry, size_t N, typename Names, typename Take>
bool WalkOptions(const char *text, const Entry (&table)[N], Names names, Take take, std::string *error)
{
    if (text == nullptr) {
        return true;
    }
    size_t at = 0;
    while (text[at] != '\0') {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        const Entry *entry = nullptr;
        for (const Entry &candidate : table) {
            if (names(candidate, text, at)) {
                entry = &candidate;
                break;
            }
        }
        if (entry == nullptr) {
            size_t end = at;
            while (text[end] != ' ' && text[end] != '\0') {
                ++end;
            }
            *error = "unknown option \"" + std::string(text + at, end - at) + "\"";
            return false;
        }
        if (!take(*entry, &at)) {
            return false;
        }
    }
    return true;
}

#endif
