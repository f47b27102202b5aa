#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/connection/Shortcut.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {
namespace {

using xpc::VPNProtocol;

/// Sets the locale variables for one scope and puts the old ones back.
class LocaleScope {
public:
    LocaleScope(const char* lcAll, const char* lcMessages, const char* lang) {
        set("LC_ALL", lcAll);
        set("LC_MESSAGES", lcMessages);
        set("LANG", lang);
    }
    ~LocaleScope() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::optional<std::string> titleOf(const std::string& text) {
    const auto url = platform::URL::makeAbsolute(text);
    if (!url) throw std::invalid_argument(text);
    return shortcutTitle(*url);
}

std::optional<std::string> titleOfFile(const std::filesystem::path& path) {
    return shortcutTitle(*platform::URL::fileURL(path));
}

TEST(ShortcutTitleTest, WebAndOtherURLs) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.com/", "example.com"},
        {"https://example.com/?q=1", "example.com/?q=1"},
        {"https://example.com/#top", "example.com/#top"},
        {"https://example.com/?", "example.com/?"},
        {"https://example.com/#", "example.com/#"},
        {"https://example.com/docs/", "example.com/docs/"},
        {"http://example.com", "example.com"},
        {"http://example.com:8080/", "example.com:8080"},
        {"HTTPS://example.com/", "HTTPS://example.com"},
        {"Http://example.com/a", "Http://example.com/a"},
        {"ftp://files.example.com/", "ftp://files.example.com"},
        {"https://http://", "http://"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
    };
    for (const auto& [text, title] : cases) EXPECT_EQ(titleOf(text), title) << text;
}

TEST(ShortcutTitleTest, FileURLsUseTheDesktopEntryNameOrTheFileName) {
    zelk::testsupport::TemporaryDirectory dir;
    const auto entry = zelk::testsupport::writeFile(dir.path() / "editor.desktop",
                                                    "# comment\n"
                                                    "[Desktop Action New]\nName=New Window\n"
                                                    "[Desktop Entry]\nType=Application\n"
                                                    "Name[de]=Texteditor\nName[de_AT]=Textbearbeiter\n"
                                                    "Name = Text\\sEditor\nExec=editor %U\n");
    const auto nameless = zelk::testsupport::writeFile(dir.path() / "nameless.desktop", "[Desktop Entry]\nExec=x\n");
    const auto plain = zelk::testsupport::writeFile(dir.path() / "notes.txt", "Name=Not a title\n");
    std::filesystem::create_directory(dir.path() / "Folder");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.desktop").c_str(), 0600), 0);
    const auto huge = zelk::testsupport::writeFile(dir.path() / "huge.desktop",
                                                   "[Desktop Entry]\nName=Huge\n" + std::string(2 << 20, '#'));

    const LocaleScope locale(nullptr, nullptr, "de_AT.UTF-8");
    EXPECT_EQ(titleOfFile(entry), "Textbearbeiter");
    EXPECT_EQ(titleOfFile(nameless), "nameless.desktop");
    EXPECT_EQ(titleOfFile(plain), "notes.txt");
    EXPECT_EQ(titleOfFile(dir.path() / "Folder"), "Folder");
    EXPECT_EQ(titleOf("file://" + (dir.path() / "Folder").string() + "/"), "Folder");
    EXPECT_EQ(titleOfFile(dir.path() / "pipe.desktop"), "pipe.desktop");  // not read: it could block
    EXPECT_EQ(titleOfFile(huge), "huge.desktop");
    EXPECT_EQ(titleOfFile(dir.path() / "missing.desktop"), std::nullopt);
    EXPECT_EQ(titleOf("file:" + entry.string()), "Textbearbeiter");
    EXPECT_EQ(titleOf("file://" + entry.string() + "%00"), std::nullopt);
}

TEST(ShortcutTitleTest, DesktopEntryNameFollowsTheLocale) {
    const std::string contents =
        "[Desktop Entry]\n"
        "Name=Mail\n"
        "Name[sr]=Pošta\n"
        "Name[sr@latin]=Posta\n"
        "Name[sr_RS]=Пошта РС\n"
        "Name[sr_RS@latin]=Posta RS\n"
        "Name[pt_BR]=Correio\n";
    const std::pair<const char*, const char*> cases[] = {
        {"sr_RS.UTF-8@latin", "Posta RS"},
        {"sr_RS", "Пошта РС"},
        {"sr_ME@latin", "Posta"},
        {"sr_ME", "Pošta"},
        {"sr", "Pošta"},
        {"pt", "Mail"},  // pt_BR is no fallback of pt
        {"pt_BR.UTF-8", "Correio"},
        {"C", "Mail"},
        {"POSIX", "Mail"},
        {"", "Mail"},
    };
    for (const auto& [locale, name] : cases) EXPECT_EQ(desktopEntryName(contents, locale), name) << locale;
    EXPECT_EQ(desktopEntryName("[Other]\nName=X\n", "C"), std::nullopt);
    EXPECT_EQ(desktopEntryName("[Desktop Entry]\nName=\nName[de]=\n", "de"), std::nullopt);

    {
        const LocaleScope locale("sr_RS", "pt_BR", "sr");
        EXPECT_EQ(messagesLocale(), "sr_RS");
    }
    {
        const LocaleScope locale("", "pt_BR", "sr");
        EXPECT_EQ(messagesLocale(), "pt_BR");
    }
    {
        const LocaleScope locale(nullptr, nullptr, nullptr);
        EXPECT_EQ(messagesLocale(), "");
    }
}

class PresetStorage : public StoreFixture {
protected:
    PresetItem stored(const PresetItem& item) {
        EXPECT_FALSE(writeIn(store(), [&] { store()->add(item.object()); }));
        return PresetItem(*store()->object(PresetItem::className, item.uuid()));
    }
    PresetItem storedRaw(const std::string& uuid, const std::string& technology, std::int64_t suggestion) {
        PresetItem item;
        item.setUuid(uuid);
        item.setTechnology(technology);
        item.setUsedSuggestion(suggestion);
        return stored(item);
    }
};

TEST_F(PresetStorage, PresetsRoundTripThroughTheStore) {
    const auto udp = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);
    const Preset withTechnology("Work", Preset::Suggestion::downloads, udp, "country:FR:-:-:-", true, std::nullopt);
    const Preset withoutTechnology("Home", Preset::Suggestion::speed, std::nullopt, "quick:-:-:-:-", false,
                                   std::vector<Shortcut>{});
    for (const auto* preset : {&withTechnology, &withoutTechnology}) {
        const auto item = stored(PresetItem::create(*preset));
        EXPECT_EQ(item.uuid(), preset->uuid().lowercasedString());
        EXPECT_EQ(item.technology(), preset->technology ? "openvpn_udp" : "");
        EXPECT_TRUE(item.shortcuts().empty());

        const auto back = Preset::mapModel(item);
        EXPECT_EQ(back.uuid(), preset->uuid());
        EXPECT_EQ(back.name, preset->name);
        EXPECT_EQ(back.usedSuggestion, preset->usedSuggestion);
        EXPECT_EQ(back.technology, preset->technology);
        EXPECT_EQ(back.connectionTargetPrimaryKey, preset->connectionTargetPrimaryKey);
        EXPECT_EQ(back.sentrel, preset->sentrel);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(back.createdOn() - preset->createdOn()).count(),
                  0);
        EXPECT_FALSE(back.shortcuts);
    }
    EXPECT_NE(withTechnology.uuid(), withoutTechnology.uuid());
    EXPECT_LE(withTechnology.createdOn(), withoutTechnology.createdOn());
    EXPECT_EQ(PresetItem().technology(), "ikev2");
}

TEST_F(PresetStorage, OddRecordsReadBackSafely) {
    const std::string upper = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    EXPECT_EQ(Preset::mapModel(storedRaw(upper, "", 1)).uuid().lowercasedString(),
              "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");

    const struct {
        const char* technology;
        std::int64_t suggestion;
        std::optional<VPNProtocol> expectedTechnology;
        Preset::Suggestion expectedSuggestion;
    } cases[] = {
        {"wireguard_udp", 3, VPNProtocol::wireguard, Preset::Suggestion::downloads},
        {"no such technology", 7, VPNProtocol::ike, Preset::Suggestion::custom},
        {"OPENVPN_UDP", -1, VPNProtocol::ike, Preset::Suggestion::custom},
        {"", 4, std::nullopt, Preset::Suggestion::custom},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto preset =
            Preset::mapModel(storedRaw("not a uuid " + std::to_string(n++), c.technology, c.suggestion));
        EXPECT_EQ(preset.technology, c.expectedTechnology) << c.technology;
        EXPECT_EQ(preset.usedSuggestion, c.expectedSuggestion) << c.suggestion;
    }
    const auto badUUID = PresetItem(*store()->object(PresetItem::className, "not a uuid 0"));
    EXPECT_NE(Preset::mapModel(badUUID).uuid(), Preset::mapModel(badUUID).uuid());
}

TEST_F(PresetStorage, ShortcutsAreStoredWithTheirPreset) {
    zelk::testsupport::TemporaryDirectory dir;
    const auto app = zelk::testsupport::writeFile(dir.path() / "app.desktop", "[Desktop Entry]\nName=App\n");
    const auto web = Shortcut::init(std::nullopt, *platform::URL::make("https://example.com/"), std::nullopt);
    const auto file =
        Shortcut::init(UUID::fromString("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), *platform::URL::fileURL(app), Data{});
    ASSERT_TRUE(web && file);
    EXPECT_FALSE(web->isFileURL());
    EXPECT_EQ(web->localizedTitle(), "example.com");
    EXPECT_TRUE(file->isFileURL());
    EXPECT_FALSE(Shortcut::init(std::nullopt, *platform::URL::fileURL(dir.path() / "gone.desktop"), std::nullopt));

    const Preset preset("Apps", Preset::Suggestion::custom, std::nullopt, "quick:-:-:-:-", false,
                        std::vector<Shortcut>{web.value(), file.value()});
    const auto item = stored(PresetItem::create(preset));
    const auto shortcuts = item.shortcuts();
    ASSERT_EQ(shortcuts.size(), 2u);
    EXPECT_EQ(shortcuts[0].uuid(), web->uuid().lowercasedString());
    EXPECT_EQ(shortcuts[0].url(), "https://example.com/");
    EXPECT_EQ(shortcuts[0].icon(), std::nullopt);
    EXPECT_EQ(shortcuts[1].uuid(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_EQ(shortcuts[1].icon(), Data{});

    const auto webBack = ShortcutFactory::createShortcut(shortcuts[0]);
    const auto fileBack = ShortcutFactory::createShortcut(shortcuts[1]);
    ASSERT_TRUE(webBack && fileBack);
    EXPECT_EQ(webBack->uuid(), web->uuid());
    EXPECT_EQ(webBack->iconData, std::nullopt);
    EXPECT_EQ(fileBack->localizedTitle(), "App");
    EXPECT_EQ(fileBack->iconData, Data{});

    // Records that no longer make a shortcut.
    std::filesystem::remove(app);
    EXPECT_FALSE(ShortcutFactory::createShortcut(shortcuts[1]));
    ShortcutItem odd;
    odd.setUrl("https://example.com/");
    for (const char* uuid :
         {"", "not-a-uuid", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f90", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"}) {
        odd.setUuid(uuid);
        EXPECT_FALSE(ShortcutFactory::createShortcut(odd)) << uuid;
    }
    odd.setUuid(web->uuid().lowercasedString());
    for (const char* url : {"", "example.com", "https://exa mple.com/", "https://example.com/%zz"}) {
        odd.setUrl(url);
        EXPECT_FALSE(ShortcutFactory::createShortcut(odd)) << url;
    }
}

}  // namespace
}  // namespace zelk::core::testing
