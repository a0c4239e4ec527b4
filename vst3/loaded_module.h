#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pluginterfaces/base/ipluginbase.h"

namespace kestravon::ruvi {

// One loaded VST3 module file, shared by every instance made from it.
//
// Thread contract: made only through acquireModule (any thread, serialised by the registry
// mutex). The last shared reference unloads the module on the thread that drops it, without a
// lock. Instances call the factory only from the UI thread.
class LoadedModule {
    struct FromAcquire {
        explicit FromAcquire() = default;
    };
    friend std::shared_ptr<LoadedModule> acquireModule(const std::filesystem::path& modulePath);

public:
    // `binary` is what resolveModuleBinary made of a name that passed its naming rule; its file
    // is checked before it is opened.
    LoadedModule(const std::filesystem::path& binary, FromAcquire);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    Steinberg::IPluginFactory* factory() const noexcept { return factory_; }
    const Steinberg::TUID& classId() const noexcept { return classId_; }

private:
    void unload() noexcept;

    void* module_ = nullptr;
    Steinberg::IPluginFactory* factory_ = nullptr;
    bool (*moduleExit_)() = nullptr;
    bool initialized_ = false;
    Steinberg::TUID classId_{};
};

// The standard folders that hold VST3 modules, in search order (not checked for existence).
std::vector<std::filesystem::path> vst3SearchFolders();

// A ".vst3" bundle folder becomes its x86_64-linux module file; a ".vst3" file, or the binary in
// a bundle's Contents/x86_64-linux folder, stays as it is; the result is the canonical path of
// that file. The naming rule reads `path` as given, so a link named as a module may lead to a
// folder or library of any name. Throws "VST3 module file does not exist.", a file-system error,
// or a refusal naming the path when it names no module.
std::filesystem::path resolveModuleBinary(const std::filesystem::path& path);

// Whether acquireModule would try to load `path`: it names a module and its binary is one for
// this machine (an x86-64 shared object exporting "GetPluginFactory"). Only reads the file.
bool isVst3Module(const std::filesystem::path& path) noexcept;

// The live module for that path, loading it when no instance holds it.
std::shared_ptr<LoadedModule> acquireModule(const std::filesystem::path& modulePath);

} // namespace kestravon::ruvi
