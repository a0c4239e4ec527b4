#include "vst3/loaded_module.h"
#include "vst3/module_binary_check.h"

#include "common/utf8.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include <system_error>

namespace kestravon::ruvi {
namespace {

namespace fs = std::filesystem;

using ModuleEntryFn = bool (*)(void*);
using ModuleExitFn = bool (*)();
using GetFactoryFn = Steinberg::IPluginFactory* (*)();

constexpr Steinberg::int32 kMaxFactoryClasses = 4096;

// An absent path is no error here; anything else that stops the status query is.
fs::file_status statusOf(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
        ec != std::errc::filename_too_long) {
        throw fs::filesystem_error("status", path, ec);
    }
    return status;
}

struct Registry {
    std::mutex mutex;
    // Canonical paths compared byte for byte: Linux file systems are case-sensitive.
    std::map<std::string, std::weak_ptr<LoadedModule>> modules;
};

[[noreturn]] void refuse(const fs::path& path, const std::string& reason) {
    // The path is bytes here; the text goes into replies, which carry UTF-8 only.
    throw std::runtime_error("Refused VST3 module \"" + repairUtf8(path.string()) +
                             "\": " + reason + ".");
}

// The file that sits where a bundle keeps its binary: <name>.vst3/Contents/x86_64-linux/*.so.
bool isBundleBinary(const fs::path& file) {
    const fs::path normal = file.lexically_normal();
    const fs::path platform = normal.parent_path();
    const fs::path contents = platform.parent_path();
    return normal.extension() == ".so" && platform.filename() == "x86_64-linux" &&
           contents.filename() == "Contents" && contents.parent_path().extension() == ".vst3";
}

Registry& registry() {
    static Registry* instance = new Registry; // outlives every static that may hold a module
    return *instance;
}

} // namespace

std::vector<fs::path> vst3SearchFolders() {
    std::vector<fs::path> folders;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        folders.push_back(fs::path(home) / ".vst3");
    }
    folders.emplace_back("/usr/lib/vst3");
    folders.emplace_back("/usr/local/lib/vst3");
    return folders;
}

fs::path resolveModuleBinary(const fs::path& path) {
    fs::path file = path;
    const bool bundle = fs::is_directory(statusOf(file));
    if (bundle) {
        fs::path bundleName = file.filename();
        file = file / "Contents" / "x86_64-linux" / bundleName;
        file.replace_extension(".so");
        if (bundleName.empty()) {
            // A trailing separator leaves no bundle name: the folder itself is not a module.
            file = path / "Contents" / "x86_64-linux";
        }
    }
    if (!fs::is_regular_file(statusOf(file))) {
        throw std::runtime_error("VST3 module file does not exist.");
    }
    // Only what is named as a module is ever loaded: any other library would run its start-up
    // code in this process the moment it is opened.
    const bool named =
        bundle ? path.extension() == ".vst3" : path.extension() == ".vst3" || isBundleBinary(path);
    if (!named) {
        refuse(path, "it is not a .vst3 bundle or .vst3 file");
    }
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(file, ec);
    if (ec) {
        throw fs::filesystem_error("weakly_canonical", file, ec);
    }
    return canonical;
}

bool isVst3Module(const fs::path& path) noexcept {
    try {
        return moduleBinaryFault(resolveModuleBinary(path)).empty();
    } catch (...) {
        return false;
    }
}

LoadedModule::LoadedModule(const fs::path& binary, FromAcquire) {
    // The name passed the naming rule as the session gave it; whatever file it leads to must
    // still read as a module before any of its code runs.
    if (const std::string fault = moduleBinaryFault(binary); !fault.empty()) {
        refuse(binary, fault);
    }
    module_ = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
        const char* text = ::dlerror();
        throw std::runtime_error(std::string("Cannot load VST3 module (") +
                                 (text != nullptr ? text : "unknown error") + ").");
    }
    try {
        auto entry = reinterpret_cast<ModuleEntryFn>(::dlsym(module_, "ModuleEntry"));
        moduleExit_ = reinterpret_cast<ModuleExitFn>(::dlsym(module_, "ModuleExit"));
        if (entry != nullptr && !entry(module_)) {
            throw std::runtime_error("VST3 module initialization failed.");
        }
        initialized_ = true;
        auto getFactory = reinterpret_cast<GetFactoryFn>(::dlsym(module_, "GetPluginFactory"));
        factory_ = getFactory != nullptr ? getFactory() : nullptr;
        if (factory_ == nullptr) {
            throw std::runtime_error("VST3 factory is missing.");
        }
        const Steinberg::int32 count = factory_->countClasses();
        if (count < 1 || count > kMaxFactoryClasses) {
            throw std::runtime_error("Invalid VST3 factory class count.");
        }
        bool found = false;
        for (Steinberg::int32 index = 0; index < count && !found; ++index) {
            Steinberg::PClassInfo info{};
            if (factory_->getClassInfo(index, &info) != Steinberg::kResultOk) {
                continue;
            }
            if (std::strncmp(info.category, kVstAudioEffectClass,
                             Steinberg::PClassInfo::kCategorySize) == 0) {
                std::memcpy(classId_, info.cid, sizeof(classId_));
                found = true;
            }
        }
        if (!found) {
            throw std::runtime_error("No VST3 audio-effect class found.");
        }
    } catch (...) {
        unload();
        throw;
    }
}

LoadedModule::~LoadedModule() {
    unload();
}

void LoadedModule::unload() noexcept {
    // Every interface of the module must be gone before ModuleExit and dlclose.
    if (factory_ != nullptr) {
        factory_->release();
        factory_ = nullptr;
    }
    if (initialized_ && moduleExit_ != nullptr) {
        moduleExit_();
    }
    initialized_ = false;
    moduleExit_ = nullptr;
    if (module_ != nullptr) {
        ::dlclose(module_);
        module_ = nullptr;
    }
}

std::shared_ptr<LoadedModule> acquireModule(const fs::path& modulePath) {
    const fs::path binary = resolveModuleBinary(modulePath);
    const std::string& key = binary.native();
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto it = reg.modules.begin(); it != reg.modules.end();) {
        it = it->second.expired() ? reg.modules.erase(it) : std::next(it);
    }
    if (auto found = reg.modules.find(key); found != reg.modules.end()) {
        if (auto live = found->second.lock()) {
            return live;
        }
    }
    auto module = std::make_shared<LoadedModule>(binary, LoadedModule::FromAcquire{});
    reg.modules[key] = module;
    return module;
}

} // namespace kestravon::ruvi
