// A data folder the process cannot use is refused before anything is served, with its path and
// the system's cause; the window that tells it is headed in the system's language.

#include "main/data_folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_data_dir.h"

namespace tarnwick::main {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

TEST(DataFolderCheck, AFolderThatTakesNoFileIsRefusedWithItsPathAndCause) {
    testing::TempFolder root;
    const fs::path made = root.path() / "new" / "data";
    EXPECT_TRUE(check_data_folder(made));
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));

    // A file where the folder should be: refused whoever runs it (root too).
    const fs::path file = root.path() / "taken";
    { std::ofstream(file) << "x"; }
    auto refused = check_data_folder(file);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("The data folder " + file.string() +
                                                    " cannot be opened or written: "))
        << refused.error().message;

    // A read-only file system (sysfs) takes no file, not even from root.
    if (fs::is_directory("/sys/kernel")) {
        auto read_only = check_data_folder("/sys/kernel");
        ASSERT_FALSE(read_only);
        EXPECT_TRUE(read_only.error().message.starts_with(
            "The data folder /sys/kernel cannot be opened or written: "));
    }
}

TEST(DataFolderCheck, TheFailureWindowIsHeadedInTheSystemsLanguage) {
    const std::pair<std::string, std::string> cases[] = {
        {"fr_FR.UTF-8", "Tarnwick ne peut pas utiliser son dossier de données"},
        {"zh_TW.UTF-8", "Tarnwick 無法使用其資料資料夾"},
        {"zh_CN.UTF-8", "Tarnwick 无法使用其数据文件夹"},
        {"pt_BR:en", "O Tarnwick não pode usar sua pasta de dados"},
        {"de_DE:ja_JP", "Tarnwick はデータフォルダーを使用できません"},
        {"idx", "Tarnwick cannot use its data folder"},  // no language of ours
        {"C", "Tarnwick cannot use its data folder"},
        {"", "Tarnwick cannot use its data folder"},
    };
    for (const auto& [locale, heading] : cases)
        EXPECT_EQ(start_failure_heading(locale), heading) << locale;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::main
