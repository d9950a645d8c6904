// The probe's table and its JSON form.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "probe/probe.h"

namespace {

std::string Quoted(const std::string &value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char *Verdict(const ProbeRow &row)
{
    if (row.mode == "info") {
        return "info";
    }
    if (row.mode == "skipped") {
        return "skipped";
    }
    return row.pass ? "pass" : "FAIL";
}

}  // namespace

std::string ProbeTable(const ProbeResult &result)
{
    std::vector<std::vector<std::string>> lines = {{"behaviour", "sent", "expected", "seen", "result", "mode"}};
    for (const ProbeRow &row : result.rows) {
        lines.push_back({row.behaviour, row.sent, row.expected, row.seen, Verdict(row), row.mode});
    }
    size_t widths[6] = {};
    for (const auto &cells : lines) {
        for (size_t i = 0; i < 6; ++i) {
            widths[i] = std::max(widths[i], cells[i].size());
        }
    }
    std::string out;
    for (const auto &cells : lines) {
        std::string text;
        for (size_t i = 0; i < 6; ++i) {
            std::string cell = cells[i];
            cell.resize(widths[i], ' ');
            text += cell + (i < 5 ? "  " : "");
        }
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        out += text + "\n";
    }
    out += "probe: " + std::to_string(result.passed) + " passed, " + std::to_string(result.failed) + " failed\n";
    return out;
}

std::string ProbeJson(const ProbeResult &result, const std::string &class_name)
{
    std::string out = "{\n  \"class\": " + Quoted(class_name) + ",\n  \"consumes\": " +
                      (result.consumes ? "true" : "false") + ",\n  \"passed\": " + std::to_string(result.passed) +
                      ",\n  \"failed\": " + std::to_string(result.failed) + ",\n  \"checks\": [\n";
    for (size_t i = 0; i < result.rows.size(); ++i) {
        const ProbeRow &row = result.rows[i];
        out += "    {\"behaviour\": " + Quoted(row.behaviour) + ", \"sent\": " + Quoted(row.sent) +
               ", \"expected\": " + Quoted(row.expected) + ", \"seen\": " + Quoted(row.seen) +
               ", \"result\": " + Quoted(Verdict(row)) + ", \"mode\": " + Quoted(row.mode) + "}" +
               (i + 1 < result.rows.size() ? ",\n" : "\n");
    }
    return out + "  ]\n}\n";
}
