/*
 * Maps a Windows DLL into this Linux process so that its code can be called, and aborts with a
 * message when it meets something it does not handle. The constructor does the whole load: it
 * reads the file, checks the headers, copies the sections into fresh memory, relocates them, fills
 * the imports from the caller's bindings, sets up the stack cookie and Control Flow Guard, and
 * finally sets the page protections. After that, exported() finds functions by name, and the
 * destructor unmaps the image. The images share one locked record of the permitted indirect call
 * targets and of the checks that passed, which peGuardPassed() reads and peGuardReset() clears.
 */
#include "pe_image.h"
#include "pe_machine.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <utility>

namespace {

using pe_machine::Word;

// Values from the PE file format; those that differ by machine are pe_machine's.
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileExecutable = 0x0002;
constexpr std::uint16_t kFileDll = 0x2000;
// Sizes in bytes of the records as the file stores them; their fields are read at offsets, not
// through structs.
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kImportDescriptorSize = 20;
constexpr std::size_t kExportDirectorySize = 40;

constexpr std::uint32_t kScnCode = 0x00000020;
constexpr std::uint32_t kScnInitializedData = 0x00000040;
constexpr std::uint32_t kScnUninitializedData = 0x00000080;
constexpr std::uint32_t kScnDiscardable = 0x02000000;
constexpr std::uint32_t kScnExecute = 0x20000000;
constexpr std::uint32_t kScnRead = 0x40000000;
constexpr std::uint32_t kScnWrite = 0x80000000;
// A section flag outside this set stops the load in readSections(), so a flag belongs here only
// once the loader honours what it asks for.
constexpr std::uint32_t kHandledSectionFlags = kScnCode | kScnInitializedData |
                                               kScnUninitializedData | kScnDiscardable |
                                               kScnExecute | kScnRead | kScnWrite;

// This bit belongs to the DLL characteristics in the optional header, the two below to the guard
// flags in the load configuration.
constexpr std::uint16_t kDllGuardCf = 0x4000;
constexpr std::uint32_t kGuardCfInstrumented = 0x00000100;
constexpr std::uint32_t kGuardCfFunctionTablePresent = 0x00000400;
// Each entry of the guard's function table is an RVA and this many bytes more.
constexpr std::uint32_t kGuardStrideShift = 28;

// The values index both directories_ and kDirectoryNames, so the three must keep the same order.
enum Directory : std::uint8_t {
    kExport = 0,
    kImport = 1,
    kException = 3,
    // A file offset and size, not an RVA: the Authenticode signature, which is never mapped.
    kCertificate = 4,
    kBaseRelocation = 5,
    kDebug = 6,
    kLoadConfiguration = 10,
    kImportAddressTable = 12,
    // readHeaders() pads directories_ to this length, so indexing it with the values above needs
    // no check.
    kDirectoryCount = 16,
};
// What each data directory is, for the messages about those this loader does not handle.
constexpr const char *kDirectoryNames[kDirectoryCount] = {"export",
                                                          "import",
                                                          "resource",
                                                          "exception",
                                                          "certificate",
                                                          "base relocation",
                                                          "debug",
                                                          "architecture",
                                                          "global pointer",
                                                          "TLS",
                                                          "load configuration",
                                                          "bound import",
                                                          "import address table",
                                                          "delay-load import",
                                                          "CLR runtime",
                                                          "reserved"};

// A filler entry that evens out a block's length; relocate() skips it.
constexpr std::uint16_t kRelocAbsolute = 0;
constexpr std::size_t kDebugEntrySize = 28;
// The one debug entry that concerns a loader: the extended DLL characteristics, such as CET
// shadow-stack compatibility, which a Linux process has no use for.
constexpr std::uint32_t kDebugExDllCharacteristics = 20;

// Copies the bytes because fields in the file or image may be unaligned. It checks no bounds, so
// the range must be known to be valid beforehand, and it takes the host's byte order, which has to
// be little-endian like the file's.
template <typename T> T read(const std::uint8_t *bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::string hex(std::uint64_t value) {
    // The longest text is "0x", 16 digits and the terminator: 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// What the guard's checks allow, across the images mapped: each image's function table, and
// the functions handed out to them, by address with the name a passed check records.
struct GuardState {
    std::mutex mutex;
    // Ordered by address, which lets the destructor erase one image's targets as a range.
    std::map<std::uintptr_t, std::string> allowed;
    // In the order of the checks; a target checked twice appears twice.
    std::vector<std::string> passed;
};

// One instance for the process, created at first use, because targets of one image may be called
// from another.
GuardState &guardState() {
    static GuardState state;
    return state;
}

// DLL names match in any case, function names exactly. With duplicate bindings the first one wins;
// null means there is none, which bind() turns into a failure.
const void *bindingFor(const std::vector<PeBinding> &bindings, const std::string &dll,
                       const std::string &function) {
    for (const PeBinding &binding : bindings) {
        if (strcasecmp(binding.dll.c_str(), dll.c_str()) == 0 && binding.function == function) {
            return binding.address;
        }
    }
    return nullptr;
}

} // namespace

// Returns a copy made under the lock, so later checks do not change what the caller holds.
std::vector<std::string> peGuardPassed() {
    GuardState &state = guardState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.passed;
}

// Clears the record of passed checks but keeps the permitted targets, which the images still
// mapped depend on.
void peGuardReset() {
    GuardState &state = guardState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.passed.clear();
}

// The target must equal a permitted address: one that points a few bytes into a permitted function
// is refused unless it is listed itself. A passed check adds the target's name to the record.
void pe_machine::peGuardChecked(std::uintptr_t target) {
    GuardState &state = guardState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.allowed.find(target);
    if (found == state.allowed.end()) {
        std::fprintf(stderr,
                     "PE guard: an indirect call of %s, which is neither in an image's guard "
                     "function table nor a function the loader handed out\n",
                     hex(target).c_str());
        std::abort();
    }
    state.passed.push_back(found->second);
}

// The order of the steps matters. checkDirectories() works on the file because nothing is mapped
// yet. relocate() has to come before configure(), which takes the addresses in the load
// configuration to be adjusted to base_ already. bind() and configure() write into the image, so
// protect() comes last.
PeImage::PeImage(std::string path, const std::vector<PeBinding> &bindings,
                 const std::vector<PeBinding> &handedOut)
    : path_(std::move(path)) {
    readFile();
    readHeaders();
    checkDirectories();
    map();
    relocate();
    bind(bindings);
    checkExports();
    configure(bindings, handedOut);
    protect();
}

// Pointers obtained from exported() are invalid from here on.
PeImage::~PeImage() {
    if (base_ != nullptr) {
        GuardState &state = guardState();
        const std::lock_guard<std::mutex> lock(state.mutex);
        const auto base = reinterpret_cast<std::uintptr_t>(base_);
        // Erases the targets from base up to, but not including, base + imageSize_. This happens
        // before the memory is released, so that whatever is mapped there later does not inherit
        // them. Entries for bound functions outside the image stay.
        state.allowed.erase(state.allowed.lower_bound(base),
                            state.allowed.lower_bound(base + imageSize_));
        munmap(base_, imageSize_);
    }
}

// Ends the process, so functions such as fileOffset() and exported() need no result after calling
// it.
void PeImage::fail(const std::string &what) const {
    std::fprintf(stderr, "PE image %s: %s\n", path_.c_str(), what.c_str());
    std::abort();
}

void PeImage::readFile() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        fail("cannot be read");
    }
    file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PeImage::readHeaders() {
    // The file needs 0x40 bytes because the offset of the PE header is the 4-byte value at 0x3C.
    if (file_.size() < 0x40 || file_[0] != 'M' || file_[1] != 'Z') {
        fail("no MZ header");
    }
    const auto header = read<std::uint32_t>(&file_[0x3C]);
    // The sum is made in 64 bits: an offset such as 0xFFFFFFFF would wrap in 32 bits and look
    // small enough.
    if (std::uint64_t{header} + 4 + kFileHeaderSize > file_.size() ||
        std::memcmp(&file_[header], "PE\0\0", 4) != 0) {
        fail("no PE signature at " + hex(header));
    }
    const std::uint8_t *fileHeader = &file_[header + 4];
    const auto machine = read<std::uint16_t>(fileHeader);
    if (machine != pe_machine::kMachine) {
        fail("machine " + hex(machine) + ", not " + pe_machine::kMachineName + " (" +
             hex(pe_machine::kMachine) + ")");
    }
    const auto characteristics = read<std::uint16_t>(fileHeader + 18);
    if ((characteristics & (kFileDll | kFileExecutable)) != (kFileDll | kFileExecutable)) {
        fail("not an executable DLL (characteristics " + hex(characteristics) + ")");
    }
    // map() avoids the preferred base on purpose, so an image without relocations could not run
    // here.
    if ((characteristics & kFileRelocsStripped) != 0) {
        fail("its relocations are stripped, so it loads only at its preferred base");
    }
    const auto sectionCount = read<std::uint16_t>(fileHeader + 2);
    const auto optionalSize = read<std::uint16_t>(fileHeader + 16);
    const std::size_t optional = header + 4 + kFileHeaderSize;
    // The section headers follow the optional header, whose length the file itself states.
    // Checking both together keeps the reads at fixed offsets below, and those of readSections(),
    // inside file_.
    if (optional + optionalSize + std::size_t{sectionCount} * kSectionHeaderSize > file_.size() ||
        optionalSize < pe_machine::kDirectoriesAt) {
        fail("headers beyond the end of the file");
    }
    const std::uint8_t *opt = &file_[optional];
    if (read<std::uint16_t>(opt) != pe_machine::kOptionalMagic) {
        fail(std::string("not ") + pe_machine::kFormatName + " (optional header magic " +
             hex(read<std::uint16_t>(opt)) + ")");
    }
    imageBase_ = read<Word>(opt + pe_machine::kImageBaseAt);
    // The offsets given as plain numbers here are the same in PE32 and PE32+; those that differ
    // come from pe_machine.
    dllCharacteristics_ = read<std::uint16_t>(opt + 70);
    sectionAlignment_ = read<std::uint32_t>(opt + 32);
    imageSize_ = read<std::uint32_t>(opt + 56);
    headersSize_ = read<std::uint32_t>(opt + 60);
    const auto pageSize = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
    // protect() can set protections by whole pages only, so each section has to start on a page of
    // its own. An alignment of 0x1000 passes with 4 KiB pages and fails with 64 KiB pages.
    if (sectionAlignment_ == 0 || sectionAlignment_ % pageSize != 0) {
        fail("section alignment " + hex(sectionAlignment_) + " is not a multiple of the page size");
    }
    // map() copies this many bytes from the file to the start of the image, so both must have room
    // for them.
    if (headersSize_ > imageSize_ || headersSize_ > file_.size()) {
        fail("headers larger than the image or the file");
    }
    // The number of directories is the 4-byte field just before the first of them.
    const auto directoryCount = read<std::uint32_t>(opt + pe_machine::kDirectoriesAt - 4);
    if (directoryCount > kDirectoryCount ||
        pe_machine::kDirectoriesAt + std::size_t{directoryCount} * 8 > optionalSize) {
        fail(std::to_string(directoryCount) + " data directories");
    }
    for (std::uint32_t i = 0; i < directoryCount; ++i) {
        const std::uint8_t *entry = opt + pe_machine::kDirectoriesAt + std::size_t{i} * 8;
        directories_.push_back({read<std::uint32_t>(entry), read<std::uint32_t>(entry + 4)});
    }
    // Directories the file leaves out get address 0 and size 0, which the later steps treat as
    // absent.
    directories_.resize(kDirectoryCount, Directory{0, 0});

    readSections(&file_[optional + optionalSize], sectionCount);
}

void PeImage::readSections(const std::uint8_t *headers, std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t *s = headers + std::size_t{i} * kSectionHeaderSize;
        const char *name = reinterpret_cast<const char *>(s);
        // A name of 8 characters has no terminator, hence the bounded length. The file stores each
        // size before its address or offset, so the offsets read here do not ascend.
        const Section section{std::string(name, strnlen(name, 8)), read<std::uint32_t>(s + 12),
                              read<std::uint32_t>(s + 8),          read<std::uint32_t>(s + 20),
                              read<std::uint32_t>(s + 16),         read<std::uint32_t>(s + 36)};
        if ((section.flags & ~kHandledSectionFlags) != 0) {
            fail("section " + section.name + " has flags " +
                 hex(section.flags & ~kHandledSectionFlags) +
                 ", which this loader does not handle");
        }
        // With these bounds map() can copy a section without overwriting the headers or leaving
        // the image. The sum is made in 64 bits so that it cannot wrap.
        if (section.address % sectionAlignment_ != 0 || section.address < headersSize_ ||
            std::uint64_t{section.address} + section.size > imageSize_) {
            fail("section " + section.name + " lies outside the image or unaligned");
        }
        if (std::uint64_t{section.rawOffset} + section.rawSize > file_.size()) {
            fail("section " + section.name + " has data beyond the end of the file");
        }
        // Refused here so that protect() does not have to ask for pages that are both.
        if ((section.flags & kScnWrite) != 0 && (section.flags & kScnExecute) != 0) {
            fail("section " + section.name + " is writable and executable");
        }
        sections_.push_back(section);
    }
}

// Looks for features the loader would otherwise ignore silently. A directory of size 0 counts as
// absent.
void PeImage::checkDirectories() const {
    for (std::size_t i = 0; i < kDirectoryCount; ++i) {
        const bool handled = i == kExport || i == kImport || i == kBaseRelocation ||
                             i == kImportAddressTable || i == kLoadConfiguration ||
                             // Unwinding data: read only when an exception unwinds through the
                             // code, which neither the code nor the tests ever do.
                             i == kException || i == kCertificate;
        // The debug directory is let through here because its entries are judged one by one below.
        if (!handled && directories_[i].size != 0 && i != kDebug) {
            fail(std::string("it has a ") + kDirectoryNames[i] +
                 " directory, which this loader does not handle");
        }
    }
    checkCertificateTable();
    const Directory debug = directories_[kDebug];
    if (debug.size % kDebugEntrySize != 0) {
        fail("a debug directory of " + hex(debug.size) + " bytes");
    }
    for (std::uint32_t at = 0; at < debug.size; at += kDebugEntrySize) {
        // Nothing is mapped at this point, so the entry's RVA is turned into an offset in the
        // file.
        const auto *entry = file_.data() + fileOffset(debug.address + at, kDebugEntrySize);
        const auto type = read<std::uint32_t>(entry + 12);
        if (type != kDebugExDllCharacteristics) {
            fail("it has debug information of type " + std::to_string(type) +
                 ", which this loader does not handle");
        }
    }
}

void PeImage::checkCertificateTable() const {
    // As Windows reads it: only its bounds, in the file, beyond what the image maps.
    const Directory table = directories_[kCertificate];
    if (table.size == 0) {
        return;
    }
    const std::string named = "its certificate table at file offset " + hex(table.address) + " (+" +
                              hex(table.size) + ")";
    if (std::uint64_t{table.address} + table.size > file_.size()) {
        fail(named + " lies past the end of the file (" + hex(file_.size()) + " bytes)");
    }
    if (table.address % 8 != 0) {
        fail(named + " is not 8-byte aligned");
    }
    if (table.address < headersSize_) {
        fail(named + " lies inside the headers");
    }
    for (const Section &section : sections_) {
        // Two ranges overlap when each starts before the other ends. A table at 0x600 after
        // section data from 0x400 to 0x600 merely touches it and passes.
        if (table.address < std::uint64_t{section.rawOffset} + section.rawSize &&
            section.rawOffset < std::uint64_t{table.address} + table.size) {
            fail(named + " lies inside section " + section.name);
        }
    }
}

// Translates an RVA to its place in the file. The limit is rawSize rather than size, because
// memory that the file does not fill has no offset. For a section at RVA 0x2000 with its data at
// 0x800, RVA 0x2010 gives 0x810.
std::size_t PeImage::fileOffset(std::uint32_t rva, std::uint32_t size) const {
    for (const Section &section : sections_) {
        if (rva >= section.address &&
            std::uint64_t{rva} + size <= std::uint64_t{section.address} + section.rawSize) {
            return section.rawOffset + (rva - section.address);
        }
    }
    fail("RVA " + hex(rva) + " (+" + hex(size) + ") is in no section's file data");
}

void PeImage::map() {
    // Never at the preferred base, so that the relocations really take effect.
    void *mapped =
        mmap(nullptr, imageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The second mapping is made while the first is still held, so the kernel cannot choose the
    // same address again; the first is released afterwards.
    if (mapped != MAP_FAILED && reinterpret_cast<std::uintptr_t>(mapped) == imageBase_) {
        void *elsewhere =
            mmap(nullptr, imageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(mapped, imageSize_);
        mapped = elsewhere;
    }
    if (mapped == MAP_FAILED) {
        fail("cannot reserve " + hex(imageSize_) + " bytes");
    }
    base_ = static_cast<std::uint8_t *>(mapped);
    std::memcpy(base_, file_.data(), headersSize_);
    // Where a section is larger than its file data, the rest keeps the zeros of the anonymous
    // mapping, as uninitialized data needs: size 0x1200 with rawSize 0x1000 leaves 0x200 zero
    // bytes.
    for (const Section &section : sections_) {
        // What the file holds beyond the section's size is alignment padding.
        const std::uint32_t copied = std::min(section.rawSize, section.size);
        std::memcpy(base_ + section.address, &file_[section.rawOffset], copied);
    }
}

// Turns an RVA into a pointer once the whole range is known to lie in the image. Subtracting
// instead of adding keeps a huge size from wrapping: in an image of 0x5000 bytes, RVA 0x4FF0
// admits at most 0x10 bytes.
std::uint8_t *PeImage::at(std::uint64_t rva, std::uint64_t size) const {
    if (rva > imageSize_ || size > imageSize_ - rva) {
        fail("RVA " + hex(rva) + " (+" + hex(size) + ") outside the image");
    }
    return base_ + rva;
}

std::string PeImage::string(std::uint64_t rva) const {
    const char *begin = reinterpret_cast<const char *>(at(rva, 1));
    // at() has checked that rva lies inside the image, whose size is 32-bit.
    const auto room = static_cast<std::size_t>(imageSize_ - rva);
    // The search for the terminator stops at the end of the image; a length equal to the room left
    // means there was none.
    const std::size_t length = strnlen(begin, room);
    if (length == room) {
        fail("an unterminated name at RVA " + hex(rva));
    }
    return {begin, length};
}

void PeImage::relocate() {
    const Directory relocations = directories_[kBaseRelocation];
    // Unsigned on purpose: when the image lies below its preferred base the difference wraps, and
    // adding it to an address wraps back to the right value.
    const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(base_) - imageBase_;
    // The directory is a run of blocks, each with the RVA of a page, its own length and a list of
    // 2-byte entries.
    for (std::uint32_t block = 0; block < relocations.size;) {
        const std::uint8_t *header = at(std::uint64_t{relocations.address} + block, 8);
        const auto page = read<std::uint32_t>(header);
        const auto blockSize = read<std::uint32_t>(header + 4);
        // A length of 0 would keep the loop on the same block forever, and one below 8 would not
        // even cover the block's header.
        if (blockSize < 8 || blockSize % 2 != 0 || blockSize > relocations.size - block) {
            fail("a base relocation block of " + hex(blockSize) + " bytes at " + hex(block));
        }
        for (std::uint32_t entry = 8; entry < blockSize; entry += 2) {
            const auto value = read<std::uint16_t>(header + entry);
            // The top 4 bits are the type and the low 12 the offset in the page: page 0x1000 and
            // value 0xA010 give type 10 at RVA 0x1010.
            const auto type = static_cast<std::uint16_t>(value >> 12U);
            const std::uint32_t rva = page + (value & 0xFFFU);
            if (type == kRelocAbsolute) {
                continue;
            }
            if (type != pe_machine::kRelocation) {
                fail("base relocation type " + std::to_string(type) + " at RVA " + hex(rva) +
                     ", which this loader does not handle (only " + pe_machine::kRelocationName +
                     ")");
            }
            std::uint8_t *slot = at(rva, sizeof(Word));
            // With a preferred base of 0x10000000 and the image at 0x20000000, a slot holding
            // 0x10003010 becomes 0x20003010.
            const auto address = static_cast<Word>(read<Word>(slot) + delta);
            std::memcpy(slot, &address, sizeof address);
        }
        block += blockSize;
    }
}

void PeImage::bind(const std::vector<PeBinding> &bindings) {
    const Directory imports = directories_[kImport];
    // The directory's size only tells whether there are imports; the list itself ends at a
    // descriptor whose name RVA is 0.
    for (std::uint64_t next = imports.address; imports.size != 0; next += kImportDescriptorSize) {
        const std::uint8_t *descriptor = at(next, kImportDescriptorSize);
        const auto lookup = read<std::uint32_t>(descriptor);
        const auto timeStamp = read<std::uint32_t>(descriptor + 4);
        const auto nameRva = read<std::uint32_t>(descriptor + 12);
        const auto slots = read<std::uint32_t>(descriptor + 16);
        if (nameRva == 0) {
            break;
        }
        const std::string dll = string(nameRva);
        if (timeStamp != 0) {
            fail("the imports of " + dll +
                 " are bound in advance, which this loader does not handle");
        }
        for (std::uint64_t i = 0;; ++i) {
            // Names come from the lookup table if there is one, otherwise from the address slots
            // themselves. The latter works because each entry is read before its slot is
            // overwritten below.
            const auto entry =
                read<Word>(at((lookup != 0 ? lookup : slots) + sizeof(Word) * i, sizeof(Word)));
            if (entry == 0) {
                break;
            }
            if ((entry & pe_machine::kImportByOrdinal) != 0) {
                fail("an import of " + dll + " by ordinal " + std::to_string(entry & 0xFFFFU));
            }
            // The entry is the RVA of a 2-byte hint followed by the name, hence the 2 added.
            const std::string function = string((entry & 0x7FFFFFFFU) + 2);
            const void *bound = bindingFor(bindings, dll, function);
            if (bound == nullptr) {
                fail(std::string("import ").append(dll).append("!").append(function).append(
                    " has no binding"));
            }
            const auto address = static_cast<Word>(reinterpret_cast<std::uintptr_t>(bound));
            // The DLL calls the function through this slot, so it receives the address itself, in
            // the machine's pointer size.
            std::memcpy(at(slots + sizeof(Word) * i, sizeof(Word)), &address, sizeof address);
        }
    }
}

void PeImage::checkExports() const {
    const Directory exports = directories_[kExport];
    // An image without exports is refused at load, so exported() can count on the directory being
    // there.
    if (exports.size < kExportDirectorySize) {
        fail("no export directory");
    }
    const std::uint8_t *directory = at(exports.address, kExportDirectorySize);
    const auto functionCount = read<std::uint32_t>(directory + 20);
    const auto functions = read<std::uint32_t>(directory + 28);
    for (std::uint32_t i = 0; i < functionCount; ++i) {
        const auto rva = read<std::uint32_t>(at(functions + std::uint64_t{i} * 4, 4));
        // An address inside the export directory names another DLL's function instead.
        if (rva >= exports.address && rva < exports.address + exports.size) {
            fail("export " + std::to_string(i) + " is forwarded to " + string(rva) +
                 ", which this loader does not handle");
        }
    }
}

// Searches the name table in order. The position of the name selects an ordinal, and the ordinal,
// not the position, selects the function: if the third name has ordinal 5, the result is the
// function at index 5.
void *PeImage::exported(const std::string &name) const {
    const std::uint8_t *directory = at(directories_[kExport].address, kExportDirectorySize);
    const auto nameCount = read<std::uint32_t>(directory + 24);
    const auto functions = read<std::uint32_t>(directory + 28);
    const auto names = read<std::uint32_t>(directory + 32);
    const auto ordinals = read<std::uint32_t>(directory + 36);
    for (std::uint32_t i = 0; i < nameCount; ++i) {
        if (string(read<std::uint32_t>(at(names + std::uint64_t{i} * 4, 4))) != name) {
            continue;
        }
        const auto ordinal = read<std::uint16_t>(at(ordinals + std::uint64_t{i} * 2, 2));
        // The pointer leads into the image, so it must not be used after this object is destroyed.
        return base_ + read<std::uint32_t>(at(functions + std::uint64_t{ordinal} * 4, 4));
    }
    fail("no export named " + name);
}

// Finds the section that holds the whole range, by its size in memory, where fileOffset() goes by
// its file data. Null for a range in the headers or one that crosses a section's end.
const PeImage::Section *PeImage::sectionAt(std::uint64_t rva, std::uint64_t size) const {
    for (const Section &section : sections_) {
        if (rva >= section.address && rva + size <= std::uint64_t{section.address} + section.size) {
            return &section;
        }
    }
    return nullptr;
}

void PeImage::configure(const std::vector<PeBinding> &bindings,
                        const std::vector<PeBinding> &handedOut) {
    const Directory directory = directories_[kLoadConfiguration];
    if (directory.size == 0) {
        // Without a load configuration there are no guard pointers to fill in, so code built to
        // call through them could not work.
        if ((dllCharacteristics_ & kDllGuardCf) != 0) {
            fail("it asks for Control Flow Guard (GUARD_CF) but has no load configuration");
        }
        return;
    }
    const std::uint8_t *config = at(directory.address, directory.size);
    const auto size = read<std::uint32_t>(config);
    // The two lengths must agree so that the scan below covers the whole structure and stays
    // inside it.
    if (size != directory.size) {
        fail("its load configuration says it has " + hex(size) + " bytes, its directory " +
             hex(directory.size));
    }
    if (size < pe_machine::kConfigRead) {
        fail("a load configuration of " + hex(size) + " bytes, short of the " +
             hex(pe_machine::kConfigRead) + " up to its guard flags and code integrity");
    }
    // What this loader does not do must be unused: later fields name tables of other
    // mitigations, and SafeSEH handlers would only matter to an exception.
    for (std::uint32_t at = pe_machine::kConfigRead; at + 4 <= size; at += 4) {
        // A nonzero value means that the DLL uses a field this loader does not know. Inside this
        // loop the name at is the offset and hides the member function.
        if (read<std::uint32_t>(config + at) != 0) {
            fail("its load configuration has a value at " + hex(at) +
                 ", which this loader does not handle");
        }
    }
    if (read<Word>(config + pe_machine::kSafeSehTableAt) != 0) {
        fail("it has a SafeSEH handler table, which this loader does not handle");
    }
    // The configuration holds absolute addresses rather than RVAs. relocate() has adjusted them,
    // so the functions called here subtract base_, not imageBase_, to get back to an RVA.
    setCookie(read<Word>(config + pe_machine::kSecurityCookieAt));
    guard(config, bindings, handedOut);
}

// Puts a random value in place of the cookie the DLL was built with. An address of 0 means that
// the DLL names no cookie, and then nothing changes.
void PeImage::setCookie(std::uint64_t address) {
    if (address == 0) {
        return;
    }
    const std::uint64_t rva = address - reinterpret_cast<std::uintptr_t>(base_);
    // The cookie must lie entirely in one writable section.
    const Section *section = sectionAt(rva, sizeof(Word));
    if (section == nullptr || (section->flags & kScnWrite) == 0) {
        fail("its stack cookie at RVA " + hex(rva) + " is outside the image's writable data");
    }
    cookieRva_ = static_cast<std::uint32_t>(rva);
    const auto inFile = read<Word>(base_ + rva);
    if (inFile != pe_machine::kDefaultCookie) {
        fail("its stack cookie holds " + hex(inFile) + ", not the default " +
             hex(pe_machine::kDefaultCookie) + " that a loader replaces");
    }
    cookieInFile_ = inFile;
    Word fresh = pe_machine::kDefaultCookie;
    // Starting from the default makes the loop run at least once. It draws again when the masked
    // value is 0 or the default, since neither would count as a fresh cookie.
    while (fresh == pe_machine::kDefaultCookie || fresh == 0) {
        if (getrandom(&fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) {
            fail("no random bytes for its stack cookie");
        }
        // The mask is applied before the loop's condition looks at the value, so what is tested is
        // what gets stored.
        fresh &= pe_machine::kCookieMask;
    }
    std::memcpy(base_ + rva, &fresh, sizeof fresh);
}

// Reads the value from the image at the time of the call. An RVA of 0 stands for no cookie, as the
// image starts with its headers there.
std::uint64_t PeImage::cookie() const {
    return cookieRva_ == 0 ? 0 : read<Word>(base_ + cookieRva_);
}

// Collects the targets this image may call and points its guard slots at the loader's checks. A
// DLL that does not ask for the guard keeps its slots as they are and adds no targets.
void PeImage::guard(const std::uint8_t *config, const std::vector<PeBinding> &bindings,
                    const std::vector<PeBinding> &handedOut) {
    const auto flags = read<std::uint32_t>(config + pe_machine::kGuardFlagsAt);
    if ((dllCharacteristics_ & kDllGuardCf) == 0) {
        return;
    }
    if ((flags & kGuardCfInstrumented) == 0) {
        fail("it asks for Control Flow Guard (GUARD_CF) without guard flags that say its code "
             "is instrumented (" +
             hex(flags) + ")");
    }
    const auto base = reinterpret_cast<std::uintptr_t>(base_);
    // For a path without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole
    // path is taken.
    const std::string file = path_.substr(path_.find_last_of('/') + 1);
    std::map<std::uintptr_t, std::string> allowed;
    if ((flags & kGuardCfFunctionTablePresent) != 0) {
        const std::uint64_t table = read<Word>(config + pe_machine::kGuardTableAt) - base;
        const auto count = read<Word>(config + pe_machine::kGuardCountAt);
        // The top 4 bits of the flags give the extra bytes per entry: flags of 0x10000500 mean 1,
        // so entries are 5 bytes apart.
        const std::uint32_t stride = 4 + (flags >> kGuardStrideShift);
        std::uint32_t previous = 0;
        for (Word i = 0; i < count; ++i) {
            const auto rva = read<std::uint32_t>(at(table + std::uint64_t{i} * stride, stride));
            const Section *section = sectionAt(rva, 1);
            // The RVAs must rise strictly, so a duplicate is refused as well; the first entry has
            // no predecessor to compare with. Each must also point into an executable section.
            if ((i > 0 && rva <= previous) || section == nullptr ||
                (section->flags & kScnExecute) == 0) {
                fail("its guard function table holds " + hex(rva) +
                     ", out of order or outside its code");
            }
            // Keyed by the address in this process, with a name such as "name.dll+0x1010" that
            // does not depend on where the image was mapped.
            allowed[base + rva] = file + "+" + hex(rva);
            previous = rva;
        }
    }
    // The DLL may also call its imports and the functions it is handed through pointers, so these
    // are permitted too. An address in both lists keeps the name from handedOut.
    for (const auto *functions : {&bindings, &handedOut}) {
        for (const PeBinding &function : *functions) {
            allowed[reinterpret_cast<std::uintptr_t>(function.address)] =
                function.dll + "!" + function.function;
        }
    }
    // The field holds the address of a slot, not of a function, and the check's address goes into
    // that slot. This works even if the slot's section is read-only, because protect() has not run
    // yet.
    const auto point = [this, config, base](std::uint32_t field, void (*check)()) {
        const auto pointer = read<Word>(config + field);
        if (pointer == 0) {
            fail("it asks for Control Flow Guard without a guard pointer at " + hex(field) +
                 " of its load configuration");
        }
        const std::uint64_t rva = pointer - base;
        const auto address = static_cast<Word>(reinterpret_cast<std::uintptr_t>(check));
        std::memcpy(at(rva, sizeof(Word)), &address, sizeof address);
    };
    point(pe_machine::kGuardCheckAt, &pe_machine::peGuardCheck);
#if defined(__x86_64__)
    point(pe_machine::kGuardDispatchAt, &pe_machine::peGuardDispatch);
#endif
    // The targets are gathered in a local map first, so the lock is held just for the merge.
    // insert() leaves an address that is already permitted under its earlier name.
    GuardState &state = guardState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.allowed.insert(allowed.begin(), allowed.end());
}

void PeImage::protect() {
    const auto pageSize = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: headers of 0x400 bytes take one page of 4096. No section shares
    // it, since sections start on a page boundary at or after the end of the headers.
    if (mprotect(base_, std::size_t{(headersSize_ + pageSize - 1) / pageSize} * pageSize,
                 PROT_READ) != 0) {
        fail("cannot protect the headers");
    }
    for (const Section &section : sections_) {
        const int protection = ((section.flags & kScnRead) != 0 ? PROT_READ : 0) |
                               ((section.flags & kScnWrite) != 0 ? PROT_WRITE : 0) |
                               ((section.flags & kScnExecute) != 0 ? PROT_EXEC : 0);
        // Rounded up to the section alignment: a size of 0x1234 with an alignment of 0x1000 gives
        // 0x2000.
        const std::uint32_t length =
            (section.size + sectionAlignment_ - 1) / sectionAlignment_ * sectionAlignment_;
        if (section.size != 0 && mprotect(base_ + section.address, length, protection) != 0) {
            fail("cannot protect section " + section.name);
        }
    }
    // The code was written as data. On ARM64 the instruction cache may not see such writes until
    // it is synchronized, so this must happen before the DLL's code runs.
    __builtin___clear_cache(reinterpret_cast<char *>(base_),
                            reinterpret_cast<char *>(base_ + imageSize_));
}
