// Maps a macOS dylib image into a Linux process of the same architecture, as the
// macOS loader would: segments with their protections (read-only data made so after
// its fixups), and either rebases, binds and lazy binds (bound at once) from
// LC_DYLD_INFO or chained fixups of 64-bit pointers with plain imports. It stands in
// for dyld in the tests of the shipped Mach-O files. Anything it does not handle ends
// the process with a message naming it.
#ifndef MACHO_IMAGE_H
#define MACHO_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where an import of the image goes: symbol (with the Mach-O leading underscore) of
// the library with the given install name.
struct MachOBinding {
    std::string library;
    std::string symbol;
    const void *address;
};

// A section of the mapped image, at its address in this process.
struct MachOSection {
    std::string segment;
    std::string name;
    void *address;
    std::size_t size;
};

class MachOImage {
public:
    // Maps the slice of this process's architecture from a thin or universal file.
    MachOImage(std::string path, const std::vector<MachOBinding> &bindings);
    ~MachOImage();
    MachOImage(const MachOImage &) = delete;
    MachOImage &operator=(const MachOImage &) = delete;
    MachOImage(MachOImage &&) = delete;
    MachOImage &operator=(MachOImage &&) = delete;

    // The address of an exported symbol (with its leading underscore).
    [[nodiscard]] void *exported(const std::string &symbol) const;

    [[nodiscard]] const std::vector<MachOSection> &sections() const {
        return sections_;
    }

    // Where the image lies in this process, and where its file would have it.
    [[nodiscard]] const void *base() const {
        return base_;
    }
    [[nodiscard]] std::uint64_t preferredBase() const {
        return lowest_;
    }

private:
    struct Segment {
        std::string name;
        std::uint64_t vmaddr;
        std::uint64_t vmsize;
        std::uint64_t fileoff;
        std::uint64_t filesize;
        std::int32_t initprot;
        std::uint32_t flags;
    };
    struct DyldInfo {
        std::uint32_t rebaseOff, rebaseSize, bindOff, bindSize, weakBindOff, weakBindSize,
            lazyBindOff, lazyBindSize, exportOff, exportSize;
    };

    // What a bind table has set so far.
    struct BindState {
        std::int64_t ordinal = 0;
        std::string symbol;
        std::uint8_t type = 1;
        std::int64_t addend = 0;
        std::size_t segment = 0;
        std::uint64_t offset = 0;
    };

    [[noreturn]] void fail(const std::string &what) const;
    void readFile();
    void selectSlice();
    void readCommands();
    void readCommand(const std::uint8_t *command, std::uint32_t size);
    void readSegment(const std::uint8_t *command, std::uint32_t size);
    void map();
    void rebase();
    void bind(std::uint32_t offset, std::uint32_t size, bool lazy,
              const std::vector<MachOBinding> &bindings);
    void bindPointer(BindState &state, const std::string &what,
                     const std::vector<MachOBinding> &bindings);
    void applyChainedFixups(const std::vector<MachOBinding> &bindings);
    // Where a chain's binds find their imports: in the chained fixups, of the given size.
    struct ChainedImports {
        const std::uint8_t *fixups;
        std::uint32_t size;
        std::uint32_t offset;
        std::uint32_t count;
        std::uint32_t symbolsOffset;
    };
    void applyChain(std::size_t segment, std::uint64_t offset, const ChainedImports &imports,
                    const std::vector<MachOBinding> &bindings);
    void bindChained(std::uint64_t raw, std::size_t segment, std::uint64_t offset,
                     const ChainedImports &imports, const std::vector<MachOBinding> &bindings);
    void protect();
    [[nodiscard]] std::uint64_t headerAddress() const;
    [[nodiscard]] std::uint8_t *at(std::size_t segment, std::uint64_t offset) const;
    [[nodiscard]] const std::uint8_t *slice(std::uint64_t offset, std::uint64_t size) const;

    std::string path_;
    std::vector<std::uint8_t> file_;
    std::uint64_t sliceOffset_ = 0;
    std::uint64_t sliceSize_ = 0;
    std::vector<Segment> segments_;
    std::vector<MachOSection> sections_;
    std::vector<std::uint64_t> sectionAddresses_;
    std::vector<std::string> libraries_;
    DyldInfo dyldInfo_{};
    bool hasDyldInfo_ = false;
    std::uint32_t chainedFixupsOff_ = 0;
    std::uint32_t chainedFixupsSize_ = 0;
    bool hasChainedFixups_ = false;
    std::uint32_t exportsTrieOff_ = 0;
    std::uint32_t exportsTrieSize_ = 0;
    std::uint64_t lowest_ = 0;
    std::uint8_t *base_ = nullptr;
    std::size_t mappedSize_ = 0;
};

#endif
