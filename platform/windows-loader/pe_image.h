// Maps a Windows DLL of this process's machine (x86, x64 or ARM64) into a Linux process, as
// the Windows loader would: sections with their protections, at a base other than the
// preferred one with the base relocations applied, imports bound by name, and what its load
// configuration asks for: a fresh stack cookie, and Control Flow Guard's checks of every
// indirect call against the image's function table and the functions handed out. It stands in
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

// Every indirect call target that the guard's checks let pass since the last reset, in order:
// "DLL!function" for a function handed out, "file+0xRVA" for one of an image's function table.
std::vector<std::string> peGuardPassed();
void peGuardReset();

class PeImage {
public:
    // Binds the imports to bindings; handedOut are the other functions outside the image that
    // its code may be given to call, such as what GetProcAddress returns.
    PeImage(std::string path, const std::vector<PeBinding> &bindings,
            const std::vector<PeBinding> &handedOut = {});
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
    [[nodiscard]] std::uint32_t size() const {
        return imageSize_;
    }
    // The stack cookie: where it is (0 for none), what the file holds, and what the loader set.
    [[nodiscard]] std::uint32_t cookieRva() const {
        return cookieRva_;
    }
    [[nodiscard]] std::uint64_t cookieInFile() const {
        return cookieInFile_;
    }
    [[nodiscard]] std::uint64_t cookie() const;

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
    void checkCertificateTable() const;
    [[nodiscard]] std::size_t fileOffset(std::uint32_t rva, std::uint32_t size) const;
    void map();
    void relocate();
    void bind(const std::vector<PeBinding> &bindings);
    void checkExports() const;
    void configure(const std::vector<PeBinding> &bindings, const std::vector<PeBinding> &handedOut);
    void setCookie(std::uint64_t address);
    void guard(const std::uint8_t *config, const std::vector<PeBinding> &bindings,
               const std::vector<PeBinding> &handedOut);
    [[nodiscard]] const Section *sectionAt(std::uint64_t rva, std::uint64_t size) const;
    void protect();
    [[nodiscard]] std::uint8_t *at(std::uint64_t rva, std::uint64_t size) const;
    [[nodiscard]] std::string string(std::uint64_t rva) const;

    std::string path_;
    std::vector<std::uint8_t> file_;
    std::uint64_t imageBase_ = 0;
    std::uint32_t imageSize_ = 0;
    std::uint32_t headersSize_ = 0;
    std::uint32_t sectionAlignment_ = 0;
    std::uint16_t dllCharacteristics_ = 0;
    std::uint32_t cookieRva_ = 0;
    std::uint64_t cookieInFile_ = 0;
    std::vector<Directory> directories_;
    std::vector<Section> sections_;
    std::uint8_t *base_ = nullptr;
};

#endif
