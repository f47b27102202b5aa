/*
 * Supplies the presets screens with their links to the rest of the application as a struct of
 * callables. `standard()` hands out a copy of the replacement when one is set, and otherwise
 * builds a new set whose closures look up the shared services only when they are called. Two free
 * helpers stand beside it: one asks a two-button question without blocking, the other finds the
 * folder where the application picker starts.
 */
#include "ZelkVPN/presets/PresetsServices.h"

#include <QFileDialog>
#include <QPushButton>

#include <cstdlib>

#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "ZelkVPN/connection/WiFiSSIDObserver.h"

namespace zelk::app {

namespace {

// A function-local static is built on first use, so it is ready even for a call made during static
// initialization elsewhere.
std::optional<PresetsServices>& standardOverride() {
    static std::optional<PresetsServices> services;
    return services;
}

}  // namespace

// Returns as soon as the question is open; the answer arrives later through `answered`, so
// whatever that callback captures must still be valid then. An empty `answered` is allowed.
void askOnWindow(QWidget* window, QMessageBox::Icon icon, const char* name, const char* titleKey,
                 const char* messageKey, const char* firstKey, const char* secondKey,
                 std::function<void(bool first)> answered) {
    auto* alert = new QMessageBox(window);
    alert->setObjectName(name);
    alert->setIcon(icon);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(QString::fromStdString(localizedString(titleKey)));
    alert->setInformativeText(QString::fromStdString(localizedString(messageKey)));
    auto* first = alert->addButton(QString::fromStdString(localizedString(firstKey)), QMessageBox::AcceptRole);
    alert->addButton(QString::fromStdString(localizedString(secondKey)), QMessageBox::RejectRole);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // The result code is ignored because it is not meaningful for custom buttons; the clicked
    // button is compared instead. Closing the question with Escape therefore counts as not first.
    QObject::connect(alert, &QMessageBox::finished, alert, [alert, first, answered = std::move(answered)](int) {
        if (answered) answered(alert->clickedButton() == first);
    });
    alert->open();
}

std::filesystem::path applicationsDirectory() {
    // Only an absolute value counts: "/data" gives "/data/applications", while an unset, empty or
    // relative one falls through to HOME. Without HOME the result is "/.local/share/applications".
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return std::filesystem::path(data) / "applications";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".local/share/applications";
}

void PresetsServices::setStandard(std::optional<PresetsServices> services) { standardOverride() = std::move(services); }

PresetsServices PresetsServices::standard() {
    // The caller gets a copy, so a later `setStandard` does not reach holders of an earlier
    // result.
    if (const auto& replaced = standardOverride()) return *replaced;
    PresetsServices services;
    services.connectPreset = [](const core::Preset& preset, ConnectSource source) {
        SharedServices::shared().connectHelper()->connect(preset, source);
    };
    services.disconnect = [](bool force) { SharedServices::shared().connectHelper()->disconnect(force, {}, {}); };
    services.showConnectError = [](QWidget* controller, const std::exception& error, const core::Preset& preset) {
        showAlertForConnectError(controller, error, preset, SharedServices::shared().appLogger());
    };
    services.isAutoConnectRuleActive = [] {
        // The `app::` qualifier is needed: inside this member function the bare name would find
        // the struct's own field, not the free function.
        return app::isAutoConnectRuleActive(SharedServices::shared().autoConnectRulesManager());
    };
    services.makeAutoConnectAdjuster = [](core::AutoConnectRulesManager::Ptr manager, core::DBHelper::Ptr dbHelper) {
        // Each call makes a new SSID observer and a new reachability notifier, so two adjusters
        // made here do not share either one.
        return std::make_shared<AutoConnectAdjuster>(std::make_shared<WiFiSSIDObserver>(), std::move(manager),
                                                     makeReachabilityNotifier(), std::move(dbHelper));
    };
    services.preferredConnectionTechnologies = [] {
        using Transport = xpc::VPNProtocol::CommunicationProtocol;
        return std::vector<xpc::VPNProtocol>{xpc::VPNProtocol::ovpn(Transport::udp),
                                             xpc::VPNProtocol::ovpn(Transport::tcp)};
    };
    services.pickApplication = [](QWidget* parent) -> std::optional<std::filesystem::path> {
        // Blocks until the dialog closes; an empty name is how Qt reports a cancel, and it becomes
        // none.
        const QString chosen = QFileDialog::getOpenFileName(
            parent, QString(), QString::fromStdString(applicationsDirectory().string()), QStringLiteral("*.desktop"));
        if (chosen.isEmpty()) return std::nullopt;
        return std::filesystem::path(chosen.toStdString());
    };
    services.popUpMenu = [](QMenu* menu, QPoint position) {
        // `popup` returns while the menu is still showing, so the menu must be allocated on the
        // heap and has to delete itself on closing.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(position);
    };
    services.openRoute = [](const Route& route) { routes::open(route); };
    return services;
}

}  // namespace zelk::app
