// Stream extraction. A stream smaller than the header's Mini Stream Cutoff Size lives in 64-byte
// mini sectors inside the mini stream, chained through the mini FAT; it must be an RTF document
// and loses the zero bytes that pad its last mini sector. Larger streams are read through the FAT
// as their sectors hold them.

#include <algorithm>
#include <cstring>

#include "compound_file.hpp"
#include "messages.hpp"
#include "record.hpp"

namespace kestrin {

namespace {

constexpr char k_rtf_signature[] = "{\\rtf1";
constexpr std::size_t k_rtf_signature_size = sizeof k_rtf_signature - 1;

// The declared size is only a hint for memory: nothing gathered is larger than its source. A
// chain of the declared length fills whole mini sectors (size is below 2^32, so no overflow).
std::size_t reserve_size(std::uint64_t declared, std::uint64_t mini_sector_bytes,
                         std::size_t source_size) {
    const std::uint64_t whole_sectors =
        declared + (mini_sector_bytes - declared % mini_sector_bytes) % mini_sector_bytes;
    return static_cast<std::size_t>(std::min<std::uint64_t>(whole_sectors, source_size));
}

}  // namespace

ByteBuffer CompoundFile::read_stream(const std::string& name) {
    ByteBuffer copy;
    const ByteView bytes = read_stream_in_place(name, copy);
    if (bytes.data == copy.data()) {
        return copy;
    }
    return ByteBuffer(bytes.data, bytes.data + bytes.size);
}

ByteView CompoundFile::read_stream_in_place(const std::string& name, ByteBuffer& copy) {
    std::vector<ByteView> pieces;
    read_stream_pieces(name, copy, pieces);
    if (pieces.size() == 1) {
        return pieces.front();
    }
    // A stream in pieces of the image is gathered; a small stream is always one piece of `copy`.
    std::size_t total = 0;
    for (const ByteView& piece : pieces) {
        total += piece.size;
    }
    copy.clear();
    copy.reserve(total);
    for (const ByteView& piece : pieces) {
        detail::append(copy, piece.data, piece.size);
    }
    return {copy.data(), copy.size()};
}

void CompoundFile::read_stream_pieces(const std::string& name, ByteBuffer& copy,
                                      std::vector<ByteView>& pieces) {
    pieces.clear();
    if (entries.empty()) {
        load_directory();
    }
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const DirectoryEntry& e) { return e.has_name(name); });
    if (entry == entries.end()) {
        throw FormatError(messages::k_stream_not_found);
    }
    // Version-3 streams are below 2 GB; writers have left garbage in the upper half of the size.
    const std::uint64_t declared_size = entry->stream_size & 0xFFFFFFFF;
    const auto cutoff =
        header_field<std::uint32_t>(offsetof(CompoundFileHeader, mini_stream_cutoff));
    if (declared_size < cutoff) {
        copy = read_mini_chain(*entry, declared_size);
        pieces.push_back({copy.data(), copy.size()});
        return;
    }
    // Every sector of the chain must lie in the image, also those beyond the declared size.
    read_regular_chain(entry->start_sector, declared_size, pieces);
}

ByteBuffer CompoundFile::read_mini_chain(const DirectoryEntry& entry, std::uint64_t declared_size) {
    if (mini_fat.empty()) {
        load_mini_fat();
    }
    if (mini_stream.empty()) {
        load_mini_stream();
    }
    const std::uint16_t shift =
        header_field<std::uint16_t>(offsetof(CompoundFileHeader, mini_sector_shift));
    if (shift >= 64) {
        throw FormatError(messages::k_header_check_failed);
    }
    const std::uint64_t mini_sector_bytes = std::uint64_t{1} << shift;
    // Mini sector s starts at s * mini_sector_bytes, inside the mini stream while s is below this.
    const std::uint64_t sectors_in_stream = mini_stream.size() / mini_sector_bytes +
                                            (mini_stream.size() % mini_sector_bytes != 0 ? 1 : 0);

    const std::uint64_t stream_bytes = mini_stream.size();
    ByteBuffer result;
    result.reserve(reserve_size(declared_size, mini_sector_bytes, stream_bytes));
    // Without a loop no mini sector is gathered twice, so together they hold no more bytes than
    // the mini stream; each adds at least one byte, so a loop passes that bound.
    std::uint64_t gathered_bytes = 0;
    // Mini sectors that follow each other in the mini stream are copied as one run.
    std::uint64_t run_start = 0;
    std::uint64_t run_end = 0;
    // ENDOFCHAIN and FREESECT end the chain, as does a sector beyond the mini stream; FATSECT and
    // DIFSECT are sector numbers like any other.
    const std::uint64_t end = std::min<std::uint64_t>(sectors_in_stream, k_end_of_chain);
    SectorId s = entry.start_sector;
    while (s < end) {
        const std::uint64_t offset = std::uint64_t{s} << shift;
        const std::uint64_t count =
            std::min<std::uint64_t>(mini_sector_bytes, stream_bytes - offset);
        gathered_bytes += count;
        if (gathered_bytes > stream_bytes) {
            throw FormatError(messages::k_cyclic_chain);
        }
        if (offset != run_end) {
            detail::append(result, mini_stream.data() + run_start,
                           static_cast<std::size_t>(run_end - run_start));
            run_start = offset;
        }
        run_end = offset + count;
        if (s >= mini_fat.size()) {
            break;
        }
        s = mini_fat[s];
    }
    detail::append(result, mini_stream.data() + run_start,
                   static_cast<std::size_t>(run_end - run_start));

    if (result.size() < k_rtf_signature_size ||
        std::memcmp(result.data(), k_rtf_signature, k_rtf_signature_size) != 0) {
        throw FormatError(messages::k_not_rtf);
    }
    const auto last =
        std::find_if(result.rbegin(), result.rend(), [](std::uint8_t b) { return b != 0; });
    result.erase(last.base(), result.end());
    if (result.size() > declared_size) {
        result.resize(static_cast<std::size_t>(declared_size));
    }
    return result;
}

}  // namespace kestrin
