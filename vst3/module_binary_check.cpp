// The ELF check made before a module file is loaded: its header and its dynamic symbols, read
// through libelf.

#include "vst3/module_binary_check.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace kestravon::ruvi {
namespace {

// A comparison between a string_view and a name compares the whole text, so a longer name that
// only begins with this one does not match.
constexpr std::string_view kFactorySymbol = "GetPluginFactory";

// Owns the descriptor and the libelf handle. It keeps errno from open at construction time,
// because later calls may change errno.
class ElfFile {
public:
    explicit ElfFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), openError_(fd_ < 0 ? errno : 0) {
        // libelf wants its version set once before any use, from whichever thread comes first.
        static const bool libelfReady = elf_version(EV_CURRENT) != EV_NONE;
        // If open or the version setup failed, elf_ stays null, and moduleBinaryFault reports that
        // as not an ELF shared library.
        if (fd_ >= 0 && libelfReady) {
            // Read, not mapped: a file cut short while it is read gives an error, not a signal.
            elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        }
    }
    // elf_end runs before close, because libelf reads through the descriptor.
    ~ElfFile() {
        if (elf_ != nullptr) {
            elf_end(elf_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Copying is deleted so the descriptor and the handle are released only once.
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    int fd() const noexcept { return fd_; }
    int openError() const noexcept { return openError_; }
    Elf* elf() const noexcept { return elf_; }

private:
    int fd_;
    int openError_;
    Elf* elf_ = nullptr;
};

// Only a defined function with global or weak binding can be found by dlsym; undefined or local
// symbols do not count.
bool isDefinedFunction(const GElf_Sym& symbol) {
    const unsigned bind = GELF_ST_BIND(symbol.st_info);
    return symbol.st_shndx != SHN_UNDEF && GELF_ST_TYPE(symbol.st_info) == STT_FUNC &&
           (bind == STB_GLOBAL || bind == STB_WEAK);
}

// Looks through every dynamic symbol table for the factory entry point.
bool exportsFactory(Elf* elf) {
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr header{};
        // A zero sh_entsize is skipped so that the division below cannot divide by zero.
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_DYNSYM ||
            header.sh_entsize == 0) {
            continue;
        }
        Elf_Data* data = elf_getdata(section, nullptr);
        if (data == nullptr) {
            continue;
        }
        // For example, sh_size 240 with sh_entsize 24 gives 10 symbols.
        const std::size_t count = header.sh_size / header.sh_entsize;
        for (std::size_t index = 0; index < count; ++index) {
            GElf_Sym symbol{};
            // Once a read fails, the rest of this table is not read.
            if (gelf_getsym(data, static_cast<int>(index), &symbol) == nullptr) {
                break;
            }
            // sh_link names the string table that holds this table's symbol names.
            const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
            if (name != nullptr && name == kFactorySymbol && isDefinedFunction(symbol)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// The checks run in order: readable, ELF, 64-bit little-endian x86-64, shared-object type, then
// the factory export. The first check that fails gives the reason.
std::string moduleBinaryFault(const std::filesystem::path& binary) {
    const ElfFile file(binary);
    if (file.fd() < 0) {
        // For example, a missing file gives "it cannot be read: No such file or directory".
        return "it cannot be read: " + std::generic_category().message(file.openError());
    }
    Elf* elf = file.elf();
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        return "it is not an ELF shared library";
    }
    const char* ident = elf_getident(elf, nullptr);
    GElf_Ehdr header{};
    if (ident == nullptr || gelf_getehdr(elf, &header) == nullptr) {
        return "it is not an ELF shared library";
    }
    if (ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_X86_64) {
        return "it is not built for 64-bit x86";
    }
    // An ET_EXEC executable or an ET_REL object file is refused here.
    if (header.e_type != ET_DYN) {
        return "it is not a shared library";
    }
    if (!exportsFactory(elf)) {
        return "it exports no GetPluginFactory";
    }
    return {};
}

} // namespace kestravon::ruvi
