// Writes the example .blob files of this folder: make_examples OUTPUT_DIRECTORY

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/cfb_writer.hpp"

namespace {

using kestrin::testing::bytes_of;
using kestrin::testing::CfbWriter;

std::string document(const std::string& title, int paragraphs) {
    std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1250\\deff0{\\fonttbl{\\f0\\froman Times New Roman;}}\n"
        "\\f0\\fs28\\b " +
        title + "\\b0\\par\n\\fs24 ";
    for (int i = 1; i <= paragraphs; ++i) {
        rtf += "Paragraph " + std::to_string(i) +
               ": kestrin copies the Contents stream of a compound file byte for byte.\\par\n";
    }
    return rtf + "}";
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: make_examples OUTPUT_DIRECTORY\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);

    // A short document: below 4096 bytes it lives in the mini stream.
    CfbWriter::with_stream("Contents", bytes_of(document("A short letter", 5)))
        .stream("Properties", bytes_of("author=kestrin\n"))
        .write(out / "letter.blob");
    // A longer one in regular sectors.
    CfbWriter::with_stream("Contents", bytes_of(document("A longer report", 120)))
        .stream("Properties", bytes_of("author=kestrin\n"))
        .write(out / "report.blob");
    // A compound file without a Contents stream.
    CfbWriter::with_stream("Properties", bytes_of("author=kestrin\n"))
        .write(out / "no-contents.blob");
    // Not a compound file at all.
    std::ofstream(out / "not-compound.blob") << "This is a plain text file named like an input.\n";
    return 0;
}
