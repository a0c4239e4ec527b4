#pragma once
// What a module file must be before any of its code may run in this process.

#include <filesystem>
#include <string>

namespace kestravon::ruvi {

// Why `binary` cannot be a VST3 module for this machine, or "" when it can be one: a 64-bit
// little-endian x86-64 ELF shared object whose dynamic symbols define "GetPluginFactory". The
// file is only read, never mapped for execution, so none of its start-up code runs.
std::string moduleBinaryFault(const std::filesystem::path& binary);

} // namespace kestravon::ruvi
