// Maps a Windows DLL of this process's machine (x86, x64 or ARM64) into a Linux process, as
// the Windows loader would: sections with their protections, at a base other than the
// preferred one with the base relocations applied, and imports bound by name. It stands in
// for Windows in the tests of the shipped DLLs. Anything it does not handle ends the process
// with a message naming it. What differs by machine is in pe_machine.h, including how the
// bound functions must be declared to be called by Windows code.
#ifndef PE_IMAGE_H
#define PE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where an import of the image goes: function of the DLL (any case) named dll, declared
// PE_WINAPI or PE_CDECL as Windows code calls it.
struct PeBinding {
    std::string dll;
    std::string function;
    const void *address;
};

class PeImage {
public:
    PeImage(std::string path, const std::vector<PeBinding> &bindings);
    ~PeImage();
    PeImage(const PeImage &) = delete;
    PeImage &operator=(const PeImage &) = delete;
    PeImage(PeImage &&) = delete;
    PeImage &operator=(PeImage &&) = delete;

    // The address of an export, by name.
    [[nodiscard]] void *exported(const std::string &name) const;

    [[nodiscard]] std::uint64_t preferredBase() const {
        return imageBase_;
    }
    [[nodiscard]] const void *base() const {
        return base_;
    }

private:
    struct Section {
        std::string name;
        std::uint32_t address;
        std::uint32_t size;
        std::uint32_t rawOffset;
        std::uint32_t rawSize;
        std::uint32_t flags;
    };
    struct Directory {
        std::uint32_t address;
        std::uint32_t size;
    };

    [[noreturn]] void fail(const std::string &what) const;
    void readFile();
    void readHeaders();
    void readSections(const std::uint8_t *headers, std::uint16_t count);
    void checkDirectories() const;
    void map();
    void relocate();
    void bind(const std::vector<PeBinding> &bindings);
    void checkExports() const;
    void protect();
    [[nodiscard]] std::uint8_t *at(std::uint64_t rva, std::uint64_t size) const;
    [[nodiscard]] std::string string(std::uint64_t rva) const;

    std::string path_;
    std::vector<std::uint8_t> file_;
    std::uint64_t imageBase_ = 0;
    std::uint32_t imageSize_ = 0;
    std::uint32_t headersSize_ = 0;
    std::uint32_t sectionAlignment_ = 0;
    std::vector<Directory> directories_;
    std::vector<Section> sections_;
    std::uint8_t *base_ = nullptr;
};

#endif
