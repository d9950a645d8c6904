// The probe's table and its JSON form.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "output/json_text.h"
#include "probe/probe.h"

namespace {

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

// Text as XML character data or an attribute value. Control characters other
// than tab and line feed have no form in XML 1.0: they are written as \xNN,
// like any byte outside ASCII (answers need not be UTF-8).
std::string XmlText(const std::string &value)
{
    std::string out;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if ((byte < 0x20 && c != '\n' && c != '\t') || byte >= 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out;
}

constexpr size_t kTableWidth = 100;
constexpr size_t kVerdictWidth = 9;  // "skipped" and two spaces

// `lead` and then `text` as lines of at most kTableWidth columns, broken at
// spaces; the lines after the first are indented to `indent`. Each line ends
// in a line feed.
std::string Wrapped(const std::string &lead, const std::string &text, size_t indent)
{
    std::string out;
    std::string line = lead;
    size_t fresh = line.size();  // the line holds no word yet while its size is this
    size_t at = 0;
    while (at <= text.size()) {
        size_t word_end = text.find(' ', at);
        if (word_end == std::string::npos) {
            word_end = text.size();
        }
        const std::string word = text.substr(at, word_end - at);
        at = word_end + 1;
        if (word.empty()) {
            continue;
        }
        if (line.size() > fresh && line.size() + 1 + word.size() > kTableWidth) {
            out += line + "\n";
            line = std::string(indent, ' ');
            fresh = indent;
        }
        line += (line.size() > fresh ? " " : "") + word;
    }
    return out + line + "\n";
}

// Seconds with three decimals, as JSON and the JUnit schema take them.
std::string Decimal(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds >= 0.0 ? seconds : 0.0);
    return text;
}

}  // namespace

std::string ProbeTable(const ProbeResult &result)
{
    // One check to a paragraph within kTableWidth columns, so that a terminal
    // shows it whole: its verdict and behaviour (and a mode other than exact),
    // then what was sent, expected and seen, wrapped at spaces (a word longer
    // than a line stands alone). The JSON and JUnit forms carry the same cells
    // for machines.
    const std::string margin(kVerdictWidth, ' ');
    std::string out;
    for (const ProbeRow &row : result.rows) {
        std::string verdict = Verdict(row);
        verdict.resize(kVerdictWidth, ' ');
        const bool plain = row.mode == "exact" || row.mode == "info" || row.mode == "skipped";
        out += Wrapped(verdict, row.behaviour + (plain ? "" : " (" + row.mode + ")"), kVerdictWidth);
        out += Wrapped(margin, "sent " + row.sent + "; expected " + row.expected + "; seen " + row.seen,
                       kVerdictWidth + 2);
    }
    out += "probe: " + std::to_string(result.passed) + " passed, " + std::to_string(result.failed) + " failed\n";
    return out;
}

std::string ProbeJson(const ProbeResult &result, const std::string &class_name)
{
    std::string out = "{\n  \"class\": " + JsonString(class_name) + ",\n  \"consumes\": " +
                      (result.consumes ? "true" : "false") + ",\n  \"passed\": " + std::to_string(result.passed) +
                      ",\n  \"failed\": " + std::to_string(result.failed) + ",\n  \"checks\": [\n";
    for (size_t i = 0; i < result.rows.size(); ++i) {
        const ProbeRow &row = result.rows[i];
        out += "    {\"behaviour\": " + JsonString(row.behaviour) + ", \"sent\": " + JsonString(row.sent) +
               ", \"expected\": " + JsonString(row.expected) + ", \"seen\": " + JsonString(row.seen) +
               ", \"result\": " + JsonString(Verdict(row)) + ", \"mode\": " + JsonString(row.mode) +
               ", \"seconds\": " + Decimal(row.seconds) + "}" +
               (i + 1 < result.rows.size() ? ",\n" : "\n");
    }
    return out + "  ]\n}\n";
}

std::string ProbeJUnit(const ProbeResult &result, const std::string &class_name, const std::string &started_utc,
                       double seconds)
{
    int skipped = 0;
    for (const ProbeRow &row : result.rows) {
        skipped += row.mode == "skipped" ? 1 : 0;
    }
    const std::string counts = "tests=\"" + std::to_string(result.rows.size()) + "\" failures=\"" +
                               std::to_string(result.failed) + "\" errors=\"0\" skipped=\"" +
                               std::to_string(skipped) + "\" time=\"" + Decimal(seconds) + "\"";
    const std::string suite = XmlText("tolvane-probe." + class_name);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"tolvane-probe\" " + counts +
                      ">\n  <testsuite name=\"" + suite + "\" " + counts + " timestamp=\"" + XmlText(started_utc) +
                      "\" hostname=\"localhost\" id=\"0\" package=\"tolvane-probe\">\n" +
                      "    <properties>\n      <property name=\"class\" value=\"" + XmlText(class_name) +
                      "\"/>\n      <property name=\"consumes\" value=\"" + (result.consumes ? "yes" : "no") +
                      "\"/>\n    </properties>\n";
    // Rows of one behaviour differ in what was sent; CI systems want each
    // case's name to be its own.
    std::vector<std::string> names;
    for (const ProbeRow &row : result.rows) {
        std::string name = row.behaviour + " [" + row.sent + "]";
        const std::string first = name;
        for (int copy = 2; std::find(names.begin(), names.end(), name) != names.end(); ++copy) {
            name = first + " #" + std::to_string(copy);
        }
        names.push_back(name);
        out += "    <testcase name=\"" + XmlText(name) + "\" classname=\"" + suite + "\" time=\"" +
               Decimal(row.seconds) + "\"";
        const std::string details = "sent: " + row.sent + "\nexpected: " + row.expected + "\nseen: " + row.seen +
                                    "\nmode: " + row.mode;
        if (row.mode == "skipped") {
            out += ">\n      <skipped message=\"" + XmlText(row.seen) + "\"/>\n    </testcase>\n";
        } else if (row.mode == "info" || row.pass) {
            out += ">\n      <system-out>" + XmlText(details) + "</system-out>\n    </testcase>\n";
        } else {
            out += ">\n      <failure message=\"" + XmlText("expected " + row.expected + ", seen " + row.seen) +
                   "\" type=\"" + XmlText(row.mode) + "\">" + XmlText(details) + "</failure>\n    </testcase>\n";
        }
    }
    return out + "  </testsuite>\n</testsuites>\n";
}
