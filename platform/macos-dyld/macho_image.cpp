/*
 * Loads a Mach-O dylib into this process by itself: it reads the file, picks the part for the host
 * cpu, copies the segments into one block of memory, fills in their pointers and sets the page
 * protections. The constructor runs these steps in a fixed order, because later steps use the
 * segments, library names and base address that earlier ones store in the object. Pointers come
 * either from opcode tables or from chained fixups, and imports end in bindPointer both ways.
 * Afterwards exported walks the symbol trie in the file bytes. Input that a step refuses ends the
 * process through fail.
 */
#include "macho_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace {

// Values from the Mach-O file format.
constexpr std::uint32_t kMachMagic64 = 0xFEEDFACF;
// Compared with a big-endian read, since a universal file's header is big-endian on either cpu;
// the magic above is compared in host byte order.
constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kMachDylib = 6;
#if defined(__x86_64__)
constexpr std::int32_t kHostCpu = 0x01000007; // CPU_TYPE_X86_64
#elif defined(__aarch64__)
constexpr std::int32_t kHostCpu = 0x0100000C; // CPU_TYPE_ARM64
#else
#error "Mac images run only on x86_64 and arm64"
#endif

constexpr std::uint32_t kSegment64 = 0x19;
constexpr std::uint32_t kDyldInfo = 0x22;
constexpr std::uint32_t kDyldInfoOnly = 0x80000022;
constexpr std::uint32_t kLoadDylib = 0xC;
constexpr std::uint32_t kDyldExportsTrie = 0x80000033;
constexpr std::uint32_t kDyldChainedFixups = 0x80000034;
// SG_READ_ONLY: the loader makes the segment read-only once its fixups are applied.
constexpr std::uint32_t kSegmentReadOnly = 0x10;
// Commands that tell the loader nothing it must act on here.
constexpr std::uint32_t kInertCommands[] = {
    0x2,  // LC_SYMTAB
    0xB,  // LC_DYSYMTAB
    0xD,  // LC_ID_DYLIB
    0x1B, // LC_UUID
    0x1D, // LC_CODE_SIGNATURE: the file check verifies it
    0x24, // LC_VERSION_MIN_MACOSX
    0x26, // LC_FUNCTION_STARTS
    0x29, // LC_DATA_IN_CODE
    0x2A, // LC_SOURCE_VERSION
    0x32, // LC_BUILD_VERSION
};

constexpr std::uint32_t kSectionTypeMask = 0xFF;
// Initializers, terminators and thread-local data, which this loader does not run or set up.
constexpr std::uint32_t kUnsupportedSectionTypes[] = {0x9, 0xA, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};

// Protection bits as a segment's initprot stores them; protect translates them one by one into the
// system's PROT_ flags.
constexpr std::int32_t kProtRead = 1;
constexpr std::int32_t kProtWrite = 2;
constexpr std::int32_t kProtExecute = 4;

// An opcode byte holds the operation in its high four bits and a small operand in the low four:
// 0x53 is operation 0x50 with immediate 3, so three rebases in a row.
constexpr std::uint8_t kOpcodeMask = 0xF0;
constexpr std::uint8_t kImmediateMask = 0x0F;
constexpr std::uint8_t kTypePointer = 1;
constexpr std::uint64_t kPointerSize = 8;

// Chained fixups: the one pointer and import format written for our files.
constexpr std::uint32_t kChainedFixupsHeaderSize = 28;
constexpr std::uint16_t kChainedPtr64 = 2;  // DYLD_CHAINED_PTR_64: rebase targets are addresses
constexpr std::uint32_t kChainedImport = 1; // DYLD_CHAINED_IMPORT
constexpr std::uint32_t kChainedSymbolsPlain = 0;
// The bytes before the array of page starts. It is written out because sizeof a matching struct
// would count padding or the array's first entry and give more than 22.
constexpr std::uint64_t kChainedStartsInSegmentSize = 22;
// This value has the kChainedStartMulti bit set too, so a page start must be compared with it
// before that bit is tested.
constexpr std::uint16_t kChainedStartNone = 0xFFFF;
constexpr std::uint16_t kChainedStartMulti = 0x8000;
// A chain's link counts in units of four bytes, so a link of 2 leads to the slot 8 bytes further
// on.
constexpr std::uint64_t kChainedStride = 4;

// Export flags that exported refuses: a symbol passed on from another library, one found by
// running a resolver, and a kind other than a regular address.
constexpr std::uint64_t kExportReexport = 0x08;
constexpr std::uint64_t kExportStubAndResolver = 0x10;
constexpr std::uint64_t kExportKindMask = 0x03;

// Copies the bytes rather than casting the pointer, because fields in the file need not be aligned
// for T. The value is taken in host byte order, which matches the file on both supported cpus.
template <typename T> T read(const std::uint8_t *bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::uint32_t bigEndian32(const std::uint8_t *bytes) {
    return (std::uint32_t{bytes[0]} << 24U) | (std::uint32_t{bytes[1]} << 16U) |
           (std::uint32_t{bytes[2]} << 8U) | std::uint32_t{bytes[3]};
}

// Names fill a field of 16 bytes, padded with zeros. A name of exactly 16 characters has no
// terminator, so the length must be capped here.
std::string fixedName(const std::uint8_t *bytes) {
    const char *chars = reinterpret_cast<const char *>(bytes);
    return {chars, strnlen(chars, 16)};
}

// The longest result is 0x and 16 digits with a terminator, 19 characters, so the buffer cannot
// truncate it.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Reads the opcode streams of LC_DYLD_INFO, failing through `fail` past their end.
template <typename Fail> class Stream {
public:
    // The fail callback must not return: the methods go on after calling it as if the check had
    // passed, and cString would then use a null pointer.
    Stream(const std::uint8_t *begin, std::size_t size, Fail fail)
        : at_(begin), begin_(begin), end_(begin + size), fail_(fail) {}

    [[nodiscard]] bool done() const {
        return at_ >= end_;
    }
    // Counts from the start of the table. After a read it points past what was read, so error
    // messages about an opcode subtract 1.
    [[nodiscard]] std::size_t offset() const {
        return static_cast<std::size_t>(at_ - begin_);
    }
    std::uint8_t byte() {
        check(1);
        return *at_++;
    }
    // Seven bits per byte, lowest group first, with the high bit set on every byte but the last.
    // The bytes E5 8E 26 give 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
    std::uint64_t uleb() {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t b = byte();
            // Ten bytes use shifts 0 to 63. An eleventh would shift by 70, which is undefined for
            // a 64-bit value, so it is refused before the shift.
            if (shift >= 64) {
                fail_("a ULEB128 number longer than 64 bits at " + hex(offset()));
            }
            value |= std::uint64_t{b & 0x7FU} << shift;
            if ((b & 0x80U) == 0) {
                return value;
            }
        }
    }
    std::int64_t sleb() {
        std::uint64_t value = 0;
        unsigned shift = 0;
        std::uint8_t b = 0;
        do {
            b = byte();
            if (shift >= 64) {
                fail_("an SLEB128 number longer than 64 bits at " + hex(offset()));
            }
            value |= std::uint64_t{b & 0x7FU} << shift;
            shift += 7;
        } while ((b & 0x80U) != 0);
        // Bit 0x40 of the last byte is the sign, and it is copied into the bits above those read.
        // The single byte 7F gives 127, then sets bits 7 and up, which makes -1. With shift at 64
        // or more no bits are left to fill, and shifting would be undefined.
        if (shift < 64 && (b & 0x40U) != 0) {
            value |= ~std::uint64_t{0} << shift;
        }
        return static_cast<std::int64_t>(value);
    }
    std::string cString() {
        // The search stops at the table's end, so a missing terminator is reported instead of
        // being looked for in the bytes that follow.
        const auto *nul = static_cast<const std::uint8_t *>(
            std::memchr(at_, 0, static_cast<std::size_t>(end_ - at_)));
        if (nul == nullptr) {
            fail_("a string that runs past its table at " + hex(offset()));
        }
        std::string text(reinterpret_cast<const char *>(at_), static_cast<std::size_t>(nul - at_));
        at_ = nul + 1;
        return text;
    }
    // Offsets count from the table's start, not from the current position. The end itself is
    // refused, since nothing can be read there.
    void seek(std::uint64_t offset) {
        if (offset >= static_cast<std::uint64_t>(end_ - begin_)) {
            fail_("a jump to " + hex(offset) + " past its table");
        }
        at_ = begin_ + offset;
    }

private:
    void check(std::size_t bytes) const {
        // Compares the bytes left instead of computing at_ + bytes, which could point beyond the
        // buffer.
        if (static_cast<std::size_t>(end_ - at_) < bytes) {
            fail_("a table that ends in the middle of an entry");
        }
    }

    const std::uint8_t *at_;
    const std::uint8_t *begin_;
    const std::uint8_t *end_;
    Fail fail_;
};

} // namespace

MachOImage::MachOImage(std::string path, const std::vector<MachOBinding> &bindings)
    : path_(std::move(path)) {
    // The order matters. The commands can be read only from the chosen slice, fixups need mapped
    // memory and the base address, and protect comes last because it takes write access away from
    // pages that the fixups write.
    readFile();
    selectSlice();
    readCommands();
    map();
    if (hasChainedFixups_) {
        applyChainedFixups(bindings);
    } else {
        // Rebasing goes before binding because it adds to what a slot already holds, while binding
        // overwrites it. A slot named in both tables thus ends with the import's address. Lazy
        // binds are resolved now as well, not at the first call.
        rebase();
        bind(dyldInfo_.bindOff, dyldInfo_.bindSize, false, bindings);
        bind(dyldInfo_.lazyBindOff, dyldInfo_.lazyBindSize, true, bindings);
    }
    protect();
}

MachOImage::~MachOImage() {
    // Addresses handed out by exported and those stored in sections_ point into this mapping, so
    // they must not be used once the object is gone.
    if (base_ != nullptr) {
        munmap(base_, mappedSize_);
    }
}

// Callers count on this not returning: they use the checked value right after it, and
// headerAddress ends in it without a return value. The flush makes sure the message is out before
// the abort.
void MachOImage::fail(const std::string &what) const {
    std::fprintf(stderr, "Mach-O loader: %s: %s\n", path_.c_str(), what.c_str());
    std::fflush(stderr);
    std::abort();
}

void MachOImage::readFile() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        fail("cannot open the file");
    }
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Until selectSlice finds something narrower, the slice is the whole file. selectSlice itself
    // needs this size for its bounds checks.
    sliceSize_ = file_.size();
}

// Turns an offset within the slice into a pointer into file_, after checking the range. The
// pointer is good only while file_ keeps its contents, and exported still reads through it after
// loading, so file_ cannot be dropped once the image is mapped.
const std::uint8_t *MachOImage::slice(std::uint64_t offset, std::uint64_t size) const {
    // The size is compared with what remains after offset, so a huge size cannot wrap around as
    // offset + size could.
    if (offset > sliceSize_ || size > sliceSize_ - offset) {
        fail("bytes " + hex(offset) + "+" + hex(size) + " lie outside the image");
    }
    return file_.data() + sliceOffset_ + offset;
}

void MachOImage::selectSlice() {
    // A file that is not universal is left as one slice. One shorter than 8 bytes also passes here
    // and fails when readCommands asks for its 32-byte header.
    if (file_.size() < 8 || bigEndian32(file_.data()) != kFatMagic) {
        return;
    }
    const std::uint32_t count = bigEndian32(file_.data() + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries of 20 bytes follow the 8-byte header, so entry 2 begins at 8 + 2 * 20 = 48. The
        // cpu type is at 0, the slice's offset at 8 and its size at 12. The first entry with the
        // host's cpu type wins, and the subtype is not read.
        const std::uint8_t *arch = slice(8 + std::uint64_t{i} * 20, 20);
        const auto cpu = static_cast<std::int32_t>(bigEndian32(arch));
        if (cpu == kHostCpu) {
            const std::uint64_t offset = bigEndian32(arch + 8);
            const std::uint64_t size = bigEndian32(arch + 12);
            if (offset > file_.size() || size > file_.size() - offset) {
                fail("the slice for this process's cpu lies outside the file");
            }
            // Set only after the range check. From here on, slice() counts from the beginning of
            // this part, as the offsets in its load commands do.
            sliceOffset_ = offset;
            sliceSize_ = size;
            return;
        }
    }
    fail("the universal file has no slice for cpu type " +
         hex(static_cast<std::uint32_t>(kHostCpu)));
}

void MachOImage::readCommands() {
    const std::uint8_t *header = slice(0, 32);
    if (read<std::uint32_t>(header) != kMachMagic64) {
        fail("not a 64-bit Mach-O: magic " + hex(read<std::uint32_t>(header)));
    }
    if (read<std::int32_t>(header + 4) != kHostCpu) {
        fail("cpu type " + hex(read<std::uint32_t>(header + 4)) + " is not this process's");
    }
    if (read<std::uint32_t>(header + 12) != kMachDylib) {
        fail("file type " + hex(read<std::uint32_t>(header + 12)) + " is not a dylib");
    }
    const auto count = read<std::uint32_t>(header + 16);
    const auto commandsSize = read<std::uint32_t>(header + 20);
    const std::uint8_t *command = slice(32, commandsSize);
    const std::uint8_t *commandsEnd = command + commandsSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (commandsEnd - command < 8) {
            fail("load command " + std::to_string(i) + " runs past the commands");
        }
        const auto size = read<std::uint32_t>(command + 4);
        // The lower limit keeps the two header fields inside the command and makes the loop
        // advance. The upper limit keeps the command within the area that slice() has checked.
        if (size < 8 || size > static_cast<std::uint32_t>(commandsEnd - command)) {
            fail("load command " + std::to_string(i) + " has size " + std::to_string(size));
        }
        readCommand(command, size);
        command += size;
    }
    // Equal flags mean both kinds of fixup or neither. Exactly one is needed, as the constructor
    // chooses between the two ways by hasChainedFixups_ alone.
    if (hasDyldInfo_ == hasChainedFixups_) {
        fail(hasDyldInfo_ ? "both LC_DYLD_INFO and LC_DYLD_CHAINED_FIXUPS"
                          : "neither LC_DYLD_INFO nor LC_DYLD_CHAINED_FIXUPS");
    }
    if (dyldInfo_.weakBindSize != 0) {
        fail("weak binds are not supported");
    }
    // A separate export trie command takes precedence, wherever it stands among the commands. The
    // range in the dyld info serves only when that command gave none.
    if (exportsTrieSize_ == 0 && hasDyldInfo_) {
        exportsTrieOff_ = dyldInfo_.exportOff;
        exportsTrieSize_ = dyldInfo_.exportSize;
    }
    if (segments_.empty()) {
        fail("no segments");
    }
}

void MachOImage::readCommand(const std::uint8_t *command, std::uint32_t size) {
    const auto cmd = read<std::uint32_t>(command);
    if (cmd == kSegment64) {
        readSegment(command, size);
    } else if (cmd == kDyldInfo || cmd == kDyldInfoOnly) {
        std::uint32_t fields[10];
        if (size < 8 + sizeof fields) {
            fail("a short LC_DYLD_INFO");
        }
        std::memcpy(fields, command + 8, sizeof fields);
        dyldInfo_ = {fields[0], fields[1], fields[2], fields[3], fields[4],
                     fields[5], fields[6], fields[7], fields[8], fields[9]};
        hasDyldInfo_ = true;
    } else if (cmd == kDyldChainedFixups) {
        // Just records the range, relative to the slice. applyChainedFixups checks it when it asks
        // slice() for the bytes.
        chainedFixupsOff_ = read<std::uint32_t>(command + 8);
        chainedFixupsSize_ = read<std::uint32_t>(command + 12);
        hasChainedFixups_ = true;
    } else if (cmd == kDyldExportsTrie) {
        exportsTrieOff_ = read<std::uint32_t>(command + 8);
        exportsTrieSize_ = read<std::uint32_t>(command + 12);
    } else if (cmd == kLoadDylib) {
        const auto nameOffset = read<std::uint32_t>(command + 8);
        if (nameOffset >= size) {
            fail("a library name outside its load command");
        }
        const char *name = reinterpret_cast<const char *>(command + nameOffset);
        // The order of the load commands is kept because binds name a library by its position,
        // counting from 1.
        libraries_.emplace_back(name, strnlen(name, size - nameOffset));
    } else if (std::find(std::begin(kInertCommands), std::end(kInertCommands), cmd) ==
               std::end(kInertCommands)) {
        // An unknown command is refused rather than skipped, since ignoring it could leave the
        // image half set up. A command that can be ignored has to be added to kInertCommands.
        fail("load command " + hex(cmd) + " is not supported");
    }
}

void MachOImage::readSegment(const std::uint8_t *command, std::uint32_t size) {
    const Segment segment{fixedName(command + 8),
                          read<std::uint64_t>(command + 24),
                          read<std::uint64_t>(command + 32),
                          read<std::uint64_t>(command + 40),
                          read<std::uint64_t>(command + 48),
                          read<std::int32_t>(command + 60),
                          read<std::uint32_t>(command + 68)};
    const auto sectionCount = read<std::uint32_t>(command + 64);
    // The command is 72 bytes followed by 80 per section, so two sections need 232. Widening to 64
    // bits keeps a large count from wrapping to a small product.
    if (72 + std::uint64_t{sectionCount} * 80 > size) {
        fail("segment " + segment.name + " lists more sections than it holds");
    }
    for (std::uint32_t s = 0; s < sectionCount; ++s) {
        const std::uint8_t *section = command + 72 + std::size_t{s} * 80;
        const std::uint32_t type = read<std::uint32_t>(section + 64) & kSectionTypeMask;
        const std::string name = fixedName(section);
        if (std::find(std::begin(kUnsupportedSectionTypes), std::end(kUnsupportedSectionTypes),
                      type) != std::end(kUnsupportedSectionTypes)) {
            fail("section " + name + " has type " + hex(type) +
                 ", which this loader does not set up");
        }
        // The address stays null until map() knows the base. sectionAddresses_ holds the file's
        // address at the same index, so the two vectors must grow together.
        sections_.push_back({fixedName(section + 16), name, nullptr,
                             static_cast<std::size_t>(read<std::uint64_t>(section + 40))});
        sectionAddresses_.push_back(read<std::uint64_t>(section + 32));
    }
    segments_.push_back(segment);
}

// Takes one block from the lowest segment address to the highest end, so that segments keep their
// distances and code that refers to data relative to itself still works. New anonymous memory is
// zero, which gives the part of a segment beyond its file bytes its required zeros.
void MachOImage::map() {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    lowest_ = segments_.front().vmaddr;
    std::uint64_t highest = 0;
    for (Segment &segment : segments_) {
        lowest_ = std::min(lowest_, segment.vmaddr);
        // As dyld does, a segment's memory ends at a page boundary: lld leaves __LINKEDIT's
        // size unrounded.
        segment.vmsize = (segment.vmsize + page - 1) / page * page;
        highest = std::max(highest, segment.vmaddr + segment.vmsize);
    }
    for (const Segment &segment : segments_) {
        // Protections apply to whole pages, so two segments sharing a page could not be protected
        // separately. With 16384-byte pages, a segment 0x1000 above the lowest is refused.
        if ((segment.vmaddr - lowest_) % page != 0) {
            fail("segment " + segment.name + " does not begin on this system's pages of " +
                 std::to_string(page) + " bytes");
        }
        // Keeps the copy below from running into the next segment or past the mapping.
        if (segment.filesize > segment.vmsize) {
            fail("segment " + segment.name + " holds more file bytes than memory");
        }
    }
    mappedSize_ = static_cast<std::size_t>(highest - lowest_);
    void *mapped =
        mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        fail("cannot map " + std::to_string(mappedSize_) + " bytes");
    }
    base_ = static_cast<std::uint8_t *>(mapped);
    for (const Segment &segment : segments_) {
        if (segment.filesize != 0) {
            std::memcpy(base_ + (segment.vmaddr - lowest_),
                        slice(segment.fileoff, segment.filesize),
                        static_cast<std::size_t>(segment.filesize));
        }
    }
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        // An address in the file becomes one in memory by taking off lowest_ and adding base_:
        // with lowest_ 0x1000, the address 0x5000 lies at base_ + 0x4000.
        const std::uint64_t vmaddr = sectionAddresses_[i];
        if (vmaddr < lowest_ || vmaddr + sections_[i].size > highest) {
            fail("section " + sections_[i].name + " lies outside the segments");
        }
        sections_[i].address = base_ + (vmaddr - lowest_);
    }
}

// Gives the memory of one fixup slot, with 8 bytes checked to lie inside the segment. Segments are
// numbered in load command order. Rebases, binds and chains all get their slots here.
std::uint8_t *MachOImage::at(std::size_t segment, std::uint64_t offset) const {
    if (segment >= segments_.size()) {
        fail("a fixup in segment " + std::to_string(segment) + ", which does not exist");
    }
    const Segment &s = segments_[segment];
    // Testing offset first keeps the subtraction from wrapping below zero.
    if (offset > s.vmsize || s.vmsize - offset < kPointerSize) {
        fail("a fixup at " + hex(offset) + " past the end of segment " + s.name);
    }
    // Looks at initprot and not at the read-only flag: a segment that protect() later makes
    // read-only may still receive fixups.
    if ((s.initprot & kProtWrite) == 0) {
        fail("a fixup in segment " + s.name + ", which is not data");
    }
    return base_ + (s.vmaddr - lowest_) + offset;
}

// Pointers in the file assume its own addresses, and each listed slot has the slide added. The
// opcodes work as a small machine whose segment, offset and type persist from one to the next. The
// table ends at its DONE opcode or at its last byte.
void MachOImage::rebase() {
    auto failing = [this](const std::string &what) { fail("rebase: " + what); };
    Stream<decltype(failing)> stream(slice(dyldInfo_.rebaseOff, dyldInfo_.rebaseSize),
                                     dyldInfo_.rebaseSize, failing);
    // Unsigned arithmetic wraps, so the result is right even if the image lands below its
    // preferred address. With lowest_ 0 and base_ 0x100000000, a slot holding 0x4000 becomes
    // 0x100004000.
    const std::uint64_t slide = reinterpret_cast<std::uint64_t>(base_) - lowest_;
    std::size_t segment = 0;
    std::uint64_t offset = 0;
    std::uint8_t type = 0;
    auto rebaseOne = [&] {
        if (type != kTypePointer) {
            fail("rebase of type " + std::to_string(type) + ", not a pointer");
        }
        std::uint8_t *slot = at(segment, offset);
        const std::uint64_t value = read<std::uint64_t>(slot) + slide;
        std::memcpy(slot, &value, kPointerSize);
        // Each rebase moves on by one pointer, and the opcodes that follow count on it: a skip of
        // 8 therefore reaches every second pointer.
        offset += kPointerSize;
    };
    while (!stream.done()) {
        const std::uint8_t byte = stream.byte();
        const std::uint8_t immediate = byte & kImmediateMask;
        switch (byte & kOpcodeMask) {
        case 0x00: // REBASE_OPCODE_DONE
            return;
        case 0x10: // REBASE_OPCODE_SET_TYPE_IMM
            type = immediate;
            break;
        case 0x20: // REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB
            segment = immediate;
            offset = stream.uleb();
            break;
        case 0x30: // REBASE_OPCODE_ADD_ADDR_ULEB
            // The sum may wrap, which lets an encoded number step backwards. at() checks the
            // resulting offset when it is used.
            offset += stream.uleb();
            break;
        case 0x40: // REBASE_OPCODE_ADD_ADDR_IMM_SCALED
            offset += immediate * kPointerSize;
            break;
        case 0x50: // REBASE_OPCODE_DO_REBASE_IMM_TIMES
            for (unsigned i = 0; i < immediate; ++i) {
                rebaseOne();
            }
            break;
        case 0x60: { // REBASE_OPCODE_DO_REBASE_ULEB_TIMES
            const std::uint64_t times = stream.uleb();
            for (std::uint64_t i = 0; i < times; ++i) {
                rebaseOne();
            }
            break;
        }
        case 0x70: // REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB
            rebaseOne();
            offset += stream.uleb();
            break;
        case 0x80: { // REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB
            const std::uint64_t times = stream.uleb();
            const std::uint64_t skip = stream.uleb();
            for (std::uint64_t i = 0; i < times; ++i) {
                rebaseOne();
                offset += skip;
            }
            break;
        }
        default:
            fail("unknown rebase opcode " + hex(byte) + " at " + hex(stream.offset() - 1));
        }
    }
}

// Runs one bind table with the same kind of opcode machine as rebase. The state carries over
// between binds, so a run of slots for one symbol names it just once.
void MachOImage::bind(std::uint32_t tableOffset, std::uint32_t tableSize, bool lazy,
                      const std::vector<MachOBinding> &bindings) {
    const std::string what = lazy ? "lazy bind: " : "bind: ";
    auto failing = [this, &what](const std::string &message) { fail(what + message); };
    Stream<decltype(failing)> stream(slice(tableOffset, tableSize), tableSize, failing);
    BindState state;
    auto bindOne = [&] { bindPointer(state, what, bindings); };
    while (!stream.done()) {
        const std::uint8_t byte = stream.byte();
        const std::uint8_t immediate = byte & kImmediateMask;
        switch (byte & kOpcodeMask) {
        case 0x00: // BIND_OPCODE_DONE: ends the table, or one lazy entry
            // Lazy entries are each closed by this opcode, so stopping here would bind only the
            // first. A lazy table ends when its bytes do.
            if (!lazy) {
                return;
            }
            break;
        case 0x10: // BIND_OPCODE_SET_DYLIB_ORDINAL_IMM
            state.ordinal = immediate;
            break;
        case 0x20: // BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB
            state.ordinal = static_cast<std::int64_t>(stream.uleb());
            break;
        case 0x30: // BIND_OPCODE_SET_DYLIB_SPECIAL_IMM: self, main executable, flat lookup
            // Widens the four bits to a negative number: immediate 0xE gives 0xFE, which is -2.
            // Special ordinals are decoded so that bindPointer can name them when it refuses them.
            state.ordinal = immediate == 0 ? 0 : static_cast<std::int8_t>(0xF0U | immediate);
            break;
        case 0x40: // BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM
            if (immediate != 0) {
                fail(what + "symbol flags " + hex(immediate) + " (weak imports) are not supported");
            }
            state.symbol = stream.cString();
            break;
        case 0x50: // BIND_OPCODE_SET_TYPE_IMM
            state.type = immediate;
            break;
        case 0x60: // BIND_OPCODE_SET_ADDEND_SLEB
            state.addend = stream.sleb();
            break;
        case 0x70: // BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB
            state.segment = immediate;
            state.offset = stream.uleb();
            break;
        case 0x80: // BIND_OPCODE_ADD_ADDR_ULEB
            state.offset += stream.uleb();
            break;
        case 0x90: // BIND_OPCODE_DO_BIND
            bindOne();
            break;
        case 0xA0: // BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB
            bindOne();
            state.offset += stream.uleb();
            break;
        case 0xB0: // BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED
            bindOne();
            // Comes on top of the 8 bytes that bindPointer has already added: immediate 2 moves
            // the offset by 24 in total.
            state.offset += immediate * kPointerSize;
            break;
        case 0xC0: { // BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB
            const std::uint64_t times = stream.uleb();
            const std::uint64_t skip = stream.uleb();
            for (std::uint64_t i = 0; i < times; ++i) {
                bindOne();
                state.offset += skip;
            }
            break;
        }
        default:
            fail(what + "unknown or unsupported opcode " + hex(byte) + " at " +
                 hex(stream.offset() - 1));
        }
    }
}

// Finds where the chains start and hands them to applyChain. The data is a header, a list of
// per-segment offsets, and for each segment with fixups the offset of the first slot in each page.
void MachOImage::applyChainedFixups(const std::vector<MachOBinding> &bindings) {
    const std::uint32_t size = chainedFixupsSize_;
    const std::uint8_t *fixups = slice(chainedFixupsOff_, size);
    // Offsets here count from the start of the fixup data, and each range is checked against its
    // size before it is read.
    auto field = [&](std::uint64_t offset, std::uint64_t bytes) {
        if (offset > size || bytes > size - offset) {
            fail("chained fixups: bytes " + hex(offset) + "+" + hex(bytes) + " lie outside them");
        }
        return fixups + offset;
    };
    const std::uint8_t *header = field(0, kChainedFixupsHeaderSize);
    const auto version = read<std::uint32_t>(header);
    const auto startsOffset = read<std::uint32_t>(header + 4);
    const auto importsOffset = read<std::uint32_t>(header + 8);
    const auto symbolsOffset = read<std::uint32_t>(header + 12);
    const auto importsCount = read<std::uint32_t>(header + 16);
    const auto importsFormat = read<std::uint32_t>(header + 20);
    const auto symbolsFormat = read<std::uint32_t>(header + 24);
    if (version != 0) {
        fail("chained fixups of version " + std::to_string(version));
    }
    if (importsFormat != kChainedImport) {
        fail("chained fixups: imports of format " + std::to_string(importsFormat) +
             ", not DYLD_CHAINED_IMPORT (1)");
    }
    if (symbolsFormat != kChainedSymbolsPlain) {
        fail("chained fixups: symbol names of format " + std::to_string(symbolsFormat) +
             ", not plain (0)");
    }
    // Called for its check alone. With the whole import table known to be inside, bindChained need
    // only compare an import's number with the count.
    field(importsOffset, std::uint64_t{importsCount} * 4);
    const auto segmentCount = read<std::uint32_t>(field(startsOffset, 4));
    if (segmentCount > segments_.size()) {
        fail("chained fixups for " + std::to_string(segmentCount) + " segments, of " +
             std::to_string(segments_.size()));
    }
    for (std::uint32_t s = 0; s < segmentCount; ++s) {
        const auto infoOffset =
            read<std::uint32_t>(field(startsOffset + 4 + std::uint64_t{s} * 4, 4));
        // Zero means the segment has no fixups; taken as an offset it would point back at the
        // segment list itself.
        if (infoOffset == 0) {
            continue;
        }
        const std::uint64_t starts = std::uint64_t{startsOffset} + infoOffset;
        const std::uint8_t *info = field(starts, kChainedStartsInSegmentSize);
        const Segment &segment = segments_[s];
        const auto pageSize = read<std::uint16_t>(info + 4);
        const auto pointerFormat = read<std::uint16_t>(info + 6);
        const auto segmentOffset = read<std::uint64_t>(info + 8);
        const auto pageCount = read<std::uint16_t>(info + 20);
        if (pointerFormat != kChainedPtr64) {
            fail("chained fixups in " + segment.name + ": pointers of format " +
                 std::to_string(pointerFormat) + ", not DYLD_CHAINED_PTR_64 (2)");
        }
        // Chains are applied by segment number, so this confirms that the number means the same
        // segment here as in the fixup data.
        if (segmentOffset != segment.vmaddr - lowest_) {
            fail("chained fixups in " + segment.name + ": at offset " + hex(segmentOffset) +
                 ", not the segment's " + hex(segment.vmaddr - lowest_));
        }
        const std::uint8_t *pageStarts =
            field(starts + kChainedStartsInSegmentSize, std::uint64_t{pageCount} * 2);
        for (std::uint16_t page = 0; page < pageCount; ++page) {
            const auto start = read<std::uint16_t>(pageStarts + std::size_t{page} * 2);
            // Must come before the test for several starts, because 0xFFFF has that bit as well.
            if (start == kChainedStartNone) {
                continue;
            }
            if ((start & kChainedStartMulti) != 0) {
                fail("chained fixups in " + segment.name + ": page " + std::to_string(page) +
                     " has several chain starts (DYLD_CHAINED_PTR_START_MULTI)");
            }
            // A start is relative to its page: page 2 with a page size of 0x1000 and start 0x10
            // gives segment offset 0x2010.
            applyChain(s, std::uint64_t{page} * pageSize + start,
                       {fixups, size, importsOffset, importsCount, symbolsOffset}, bindings);
        }
    }
}

// Follows one chain, whose slots hold both their fixup and the distance to the next slot. The
// offset grows with each link and at() refuses one beyond the segment, so the loop ends even on
// bad data.
void MachOImage::applyChain(std::size_t segment, std::uint64_t offset,
                            const ChainedImports &imports,
                            const std::vector<MachOBinding> &bindings) {
    const std::uint64_t slide = reinterpret_cast<std::uint64_t>(base_) - lowest_;
    for (;;) {
        std::uint8_t *slot = at(segment, offset);
        // Read before the slot is overwritten, as the link to the next slot is lost with the old
        // contents.
        const auto raw = read<std::uint64_t>(slot);
        if ((raw >> 63U) != 0) {
            bindChained(raw, segment, offset, imports, bindings);
        } else { // dyld_chained_ptr_64_rebase: an address in the file, and its top byte
            if (((raw >> 44U) & 0x7FU) != 0) {
                fail("a chained rebase at " + hex(offset) + " with reserved bits set");
            }
            // The low 36 bits are the target, the next 8 become the pointer's top byte, and bits
            // 51 to 62 are the link. With slide 0x100000000, raw 0x0010000000004000 stores
            // 0x100004000 and continues 2 * 4 = 8 bytes on.
            const std::uint64_t target = raw & 0xFFFFFFFFFU;
            const std::uint64_t value = ((raw >> 36U) & 0xFFU) << 56U | (target + slide);
            std::memcpy(slot, &value, kPointerSize);
        }
        const std::uint64_t next = (raw >> 51U) & 0xFFFU;
        if (next == 0) {
            return;
        }
        offset += next * kChainedStride;
    }
}

void MachOImage::bindChained(std::uint64_t raw, std::size_t segment, std::uint64_t offset,
                             const ChainedImports &imports,
                             const std::vector<MachOBinding> &bindings) {
    // dyld_chained_ptr_64_bind: an import's number, and an addend.
    const std::uint64_t ordinal = raw & 0xFFFFFFU;
    if (((raw >> 32U) & 0x7FFFFU) != 0) {
        fail("a chained bind at " + hex(offset) + " with reserved bits set");
    }
    if (ordinal >= imports.count) {
        fail("a chained bind of import " + std::to_string(ordinal) + ", of " +
             std::to_string(imports.count));
    }
    // An import packs the library into 8 bits, a weak flag into one and the name's offset into 23:
    // 0xA01 is library 1, not weak, with its name at offset 5 of the symbol names.
    const auto import = read<std::uint32_t>(imports.fixups + imports.offset + ordinal * 4);
    const std::uint32_t library = import & 0xFFU;
    const std::uint64_t name = std::uint64_t{imports.symbolsOffset} + (import >> 9U);
    // The terminator has to be found within the fixup data before the name is read as a C string
    // below.
    if (name >= imports.size ||
        std::memchr(imports.fixups + name, 0, imports.size - name) == nullptr) {
        fail("a chained import's name lies outside the chained fixups");
    }
    BindState state;
    state.symbol = reinterpret_cast<const char *>(imports.fixups + name);
    if ((import & 0x100U) != 0) {
        fail("chained bind: " + state.symbol + " is a weak import, which is not supported");
    }
    // The special ordinals (self, main executable, flat lookup) are negative.
    state.ordinal = library >= 0xF0U ? static_cast<std::int8_t>(library) : library;
    state.addend = static_cast<std::int64_t>((raw >> 24U) & 0xFFU);
    state.segment = segment;
    state.offset = offset;
    bindPointer(state, "chained bind: ", bindings);
}

// Addresses in the export trie count from the Mach-O header, which lies in the segment that maps
// file offset 0. An empty segment can also give offset 0, so it must hold file bytes to count.
std::uint64_t MachOImage::headerAddress() const {
    for (const Segment &segment : segments_) {
        if (segment.fileoff == 0 && segment.filesize != 0) {
            return segment.vmaddr;
        }
    }
    fail("no segment maps the Mach-O header");
}

// Resolves one import against the caller's bindings and stores its address plus the addend.
// Library and symbol must both match exactly, as the image spells them, and the first match wins.
// A binding with a null address counts as missing.
void MachOImage::bindPointer(BindState &state, const std::string &what,
                             const std::vector<MachOBinding> &bindings) {
    if (state.type != kTypePointer) {
        fail(what + "type " + std::to_string(state.type) + " for " + state.symbol +
             ", not a pointer");
    }
    // Ordinal 1 is the first library, hence the subtraction below. Zero and the negative special
    // ordinals are refused here, so they cannot become an index.
    if (state.ordinal < 1 || static_cast<std::uint64_t>(state.ordinal) > libraries_.size()) {
        fail(what + state.symbol + " from library ordinal " + std::to_string(state.ordinal) +
             ", which is not one of the image's libraries");
    }
    const std::string &library = libraries_[static_cast<std::size_t>(state.ordinal - 1)];
    const auto binding = std::find_if(bindings.begin(), bindings.end(), [&](const MachOBinding &b) {
        return b.library == library && b.symbol == state.symbol;
    });
    if (binding == bindings.end() || binding->address == nullptr) {
        fail(what + "no binding for " + state.symbol + " from " + library);
    }
    const std::uint64_t value = reinterpret_cast<std::uint64_t>(binding->address) +
                                static_cast<std::uint64_t>(state.addend);
    std::memcpy(at(state.segment, state.offset), &value, kPointerSize);
    // The bind opcodes rely on this step to the next slot. For chained binds it has no effect, as
    // their state is discarded and the chain's own link leads on.
    state.offset += kPointerSize;
}

// Gives each segment its final protection. Nothing may write fixups after this, because segments
// flagged read-only lose their write access here.
void MachOImage::protect() {
    for (const Segment &segment : segments_) {
        const bool writable =
            (segment.initprot & kProtWrite) != 0 && (segment.flags & kSegmentReadOnly) == 0;
        int protection = PROT_NONE;
        protection |= (segment.initprot & kProtRead) != 0 ? PROT_READ : 0;
        protection |= writable ? PROT_WRITE : 0;
        protection |= (segment.initprot & kProtExecute) != 0 ? PROT_EXEC : 0;
        std::uint8_t *start = base_ + (segment.vmaddr - lowest_);
        // The code was copied in as data, and on arm64 the instruction cache may not see such
        // writes until it is cleared.
        if ((protection & PROT_EXEC) != 0) {
            __builtin___clear_cache(reinterpret_cast<char *>(start),
                                    reinterpret_cast<char *>(start + segment.vmsize));
        }
        if (segment.vmsize != 0 &&
            mprotect(start, static_cast<std::size_t>(segment.vmsize), protection) != 0) {
            fail("cannot protect segment " + segment.name);
        }
    }
}

// Walks the export trie from its root, spending part of the symbol on each edge. If _foo and _fob
// share the edge _fo, looking for _foo matches 3 characters, then 1 more. A symbol that is not
// exported ends the process, so callers get no null to test for.
void *MachOImage::exported(const std::string &symbol) const {
    auto failing = [this, &symbol](const std::string &what) {
        fail("exports, looking for " + symbol + ": " + what);
    };
    Stream<decltype(failing)> trie(slice(exportsTrieOff_, exportsTrieSize_), exportsTrieSize_,
                                   failing);
    std::size_t matched = 0;
    for (;;) {
        const std::uint64_t terminalSize = trie.uleb();
        // A node is a size, that many bytes about its own symbol, then its edges. Offsets are
        // noted here because reading the symbol's bytes would move the stream.
        const std::size_t children = trie.offset() + terminalSize;
        // Both conditions are needed: a node may be just a shared prefix of longer names, with
        // size 0 and no symbol of its own.
        if (matched == symbol.size() && terminalSize != 0) {
            const std::uint64_t flags = trie.uleb();
            if ((flags & (kExportReexport | kExportStubAndResolver | kExportKindMask)) != 0) {
                fail(symbol + " is exported with flags " + hex(flags) + ", not as a plain address");
            }
            const std::uint64_t address = trie.uleb();
            // The trie's address is relative to the header, so the header's distance from the
            // lowest segment is added as well.
            return base_ + (headerAddress() - lowest_) + address;
        }
        trie.seek(children);
        const std::uint8_t edges = trie.byte();
        bool followed = false;
        for (std::uint8_t edge = 0; edge < edges && !followed; ++edge) {
            const std::string label = trie.cString();
            // Must be read even for an edge that does not match, since the next label begins after
            // it.
            const std::uint64_t child = trie.uleb();
            // If less of the symbol is left than the label is long, the comparison fails, so
            // matched cannot pass the symbol's end.
            if (symbol.compare(matched, label.size(), label) == 0) {
                matched += label.size();
                trie.seek(child);
                followed = true;
            }
        }
        if (!followed) {
            fail("the image does not export " + symbol);
        }
    }
}
