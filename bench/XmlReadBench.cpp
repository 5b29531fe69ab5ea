// Reading 1 MB XML texts of the shapes a peer can send as a control text (many namespace
// declarations, deep nesting, many attributes, a long name, nested prefix declarations, indented
// elements), each against a plain 1 MB text (a root holding lines of character data) read in the
// same run. The two sides alternate, each read is timed on its own, and the median of the rounds is
// reported. Each shape is read twice: as a control text (within the bounds control texts are read
// with, so a shape refused counts with the time it took to refuse it) and as a file is read, whole.
// Prints one BENCH line per figure (see the bench contract).
#include "BenchReport.h"
#include "VyrLogging.h"
#include "detail/VyrMetadataUtils.h"
#include "detail/VyrXmlParser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace libvyrnet;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t Size = 1 << 20;
constexpr int Rounds = 5;

// Repeats the part while the text, with its tail, stays within Size bytes (the most a control text
// may hold).
std::string Fill(std::string head, const std::function<std::string(int)>& part, const std::string& tail)
{
    for (int i = 0;; ++i) {
        const std::string next = part(i);
        if (head.size() + next.size() + tail.size() > Size) return head + tail;
        head += next;
    }
}

std::string Plain()
{
    return Fill("<r>", [](int) { return std::string("A plain line of character data, as any text carries.\n"); }, "</r>");
}

// 20,000 declarations on the root, then children named with the prefix declared first.
std::string NamespaceDeclarations()
{
    std::string head = "<r";
    for (int i = 0; i < 20000; ++i) head += " xmlns:p" + std::to_string(i) + "=\"u\"";
    head += '>';
    return Fill(head, [](int) { return std::string("<p0:c/>"); }, "</r>");
}

std::string DeepNesting()
{
    const std::size_t depth = Size / 7;
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<e>";
    for (std::size_t i = 0; i < depth; ++i) text += "</e>";
    return text;
}

std::string ManyAttributes()
{
    return Fill("<r", [](int i) { return " a" + std::to_string(i) + "=\"v\""; }, "/>");
}

std::string LongName() { return "<" + std::string(Size - 4, 'n') + " />"; }

// 30,000 nested elements, each declaring a prefix of its own and named with the outermost one.
std::string NestedPrefixDeclarations()
{
    constexpr int depth = 30000;
    std::string text = "<a:e xmlns:a=\"u\">";
    for (int i = 0; i < depth - 1; ++i) text += "<a:e xmlns:p" + std::to_string(i) + "=\"urn:x\">";
    for (int i = 0; i < depth; ++i) text += "</a:e>";
    return text;
}

// Elements on lines of their own, indented: blank text between every two of them; with a CDATA
// section, the reader must look at each blank text to tell indentation from text.
std::string Indented(const std::string& head)
{
    return Fill(head, [](int) { return std::string("  <e>\n    <f />\n  </e>\n"); }, "</r>");
}

// A control text is read within the control-text bounds; a file (settings) is read whole.
using Reader = std::function<void(const std::string&)>;

void ReadControlText(const std::string& text) { VyrMetadataUtils::TryParse(text); }

void ReadFile(const std::string& text)
{
    try {
        VyrXmlParser::Parse(text);
    } catch (const std::runtime_error&) {
    }
}

double Seconds(const Reader& read, const std::string& text)
{
    const auto start = Clock::now();
    read(text);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    VyrLogging::SetFilename("");
    const std::string plain = Plain();
    const std::pair<const char*, std::string> shapes[] = {
        {"xml read 1MB: namespace declarations", NamespaceDeclarations()},
        {"xml read 1MB: deep nesting", DeepNesting()},
        {"xml read 1MB: many attributes", ManyAttributes()},
        {"xml read 1MB: long name", LongName()},
        {"xml read 1MB: 30000 nested prefix declarations", NestedPrefixDeclarations()},
        {"xml read 1MB: indented elements", Indented("<r>\n")},
        {"xml read 1MB: indented elements and a CDATA section", Indented("<r><![CDATA[x]]>\n")},
    };
    const std::pair<const char*, Reader> readers[] = {{"", ReadControlText}, {" (as a file, unbounded)", ReadFile}};
    for (const auto& [name, text] : shapes) {
        std::fprintf(stderr, "%s: %zu bytes (plain %zu)\n", name, text.size(), plain.size());
        for (const auto& [how, read] : readers) {
            std::vector<double> base;
            std::vector<double> product;
            for (int round = 0; round < Rounds; ++round) {
                base.push_back(Seconds(read, plain));
                product.push_back(Seconds(read, text));
            }
            vyrbench::Report(std::string(name) + how, Median(base) * 1000, Median(product) * 1000, "ms",
                             "within a few times the plain text");
        }
    }
    return 0;
}
