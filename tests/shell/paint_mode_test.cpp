/*
 * Checks the choice between GPU and CPU painting against made-up device folders, not the machine's
 * own /dev. One test only asks whether such a folder shows a GPU; the other runs the whole choice,
 * which can set an environment variable, and then asks whether compositing goes to the CPU as
 * well. That variable belongs to the whole process, so a guard object sets it for each case before
 * the choice is made and restores it at the end of the case.
 */
#include "shell/paint_mode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_path.h"

namespace tarnwick::shell {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// A /dev of the given entries (empty files; a trailing "/" makes a folder).
platform::TempDir dev_with(const std::vector<std::string>& entries) {
    auto dir = platform::TempDir::create("paint-mode-");
    EXPECT_TRUE(dir.has_value());
    for (const std::string& e : entries) {
        const fs::path p = dir->path() / e;
        if (e.ends_with('/')) {
            fs::create_directories(p);
        } else {
            fs::create_directories(p.parent_path());
            std::ofstream(p).put('\0');
        }
    }
    // Moved out, so the caller owns the folder and must keep the object while it uses the path.
    return std::move(*dir);
}

// Sets the painting variable for one test and puts back what was there.
class PaintVariable {
  public:
    explicit PaintVariable(const char* value) {
        // Copied into a string at once, because the setenv below may invalidate the pointer.
        if (const char* was = std::getenv(kCpuPaintingVariable))
            saved_ = was;
        if (value != nullptr)
            ::setenv(kCpuPaintingVariable, value, 1);
        else
            ::unsetenv(kCpuPaintingVariable);
    }
    ~PaintVariable() {
        if (saved_)
            ::setenv(kCpuPaintingVariable, saved_->c_str(), 1);
        else
            ::unsetenv(kCpuPaintingVariable);
    }
    static std::optional<std::string> now() {
        const char* v = std::getenv(kCpuPaintingVariable);
        return v == nullptr ? std::nullopt : std::optional<std::string>(v);
    }

  private:
    // Empty when the variable was unset; the destructor then unsets it again instead of leaving an
    // empty value.
    std::optional<std::string> saved_;
};

TEST(PaintMode, OnlyARenderNodeOrAnNvidiaDeviceCountsAsAGpu) {
    struct Case {
        const char* name;
        std::vector<std::string> dev;
        bool gpu;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false},
        {"an empty dri folder", {"dri/"}, false},
        {"a display-only card", {"dri/card0", "dri/by-path/"}, false},
        {"a render node", {"dri/card0", "dri/renderD128"}, true},
        {"an nvidia device", {"nvidiactl", "nvidia0"}, true},
        {"an nvidia control device alone", {"nvidiactl"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::TempDir dev = dev_with(c.dev);
        EXPECT_EQ(has_gpu_device(dev.path()), c.gpu);
    }
    // A root that does not exist means no GPU, not an error.
    EXPECT_FALSE(has_gpu_device("/nonexistent-dev-root"));
}

TEST(PaintMode, PaintsOnTheCpuWithoutAGpuAndKeepsWhatTheUserSet) {
    struct Case {
        const char* name;
        const char* set;
        bool gpu;
        bool cpu;
        std::optional<std::string> after;
        bool composite_on_cpu;
    };
    // A value the user set survives, even "0" without a GPU. Compositing needs both conditions:
    // "1" with a GPU paints on the CPU but does not composite there.
    const std::vector<Case> cases = {
        {"no gpu", nullptr, false, true, "1", true},
        {"a gpu", nullptr, true, false, std::nullopt, false},
        {"the user asked for gpu painting", "0", false, false, "0", false},
        {"the user asked for cpu painting", "1", true, true, "1", false},
        {"the user asked for cpu painting without a gpu", "1", false, true, "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PaintVariable variable(c.set);
        const platform::TempDir dev = dev_with(c.gpu ? std::vector<std::string>{"dri/renderD128"}
                                                     : std::vector<std::string>{});
        const bool cpu = choose_paint_mode(dev.path());
        EXPECT_EQ(cpu, c.cpu);
        EXPECT_EQ(PaintVariable::now(), c.after);
        EXPECT_EQ(composite_on_cpu(cpu, dev.path()), c.composite_on_cpu);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::shell
