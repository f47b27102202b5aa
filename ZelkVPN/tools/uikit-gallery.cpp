// Shows every cell, button style and control of the UI kit, and the keychain,
// consent, app-move and pop-up screens, each in a window of its own, and saves
// each window as a PNG plus a contact sheet of all of them:
//   zelkvpn-uikit-gallery OUTPUT-DIRECTORY
// Exits 1 when a window did not show or came out blank.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/Controls.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/PopUpController.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/ScreenInk.h"

using namespace zelk::app;
namespace testsupport = zelk::testsupport;

namespace {

// Builds sample windows from the UI kit, shows them one after another and judges what was really
// drawn. Two pages are put together here from sample data, and the other windows use the app's own
// screens. Each goes through save, which shows it, lets settle run the event loop, grabs its
// picture, applies general tests and an optional check of its own, and adds the picture to a
// shared list. The contact sheet is drawn from that list at the end. The application, bundle and
// window registry must be in place before the first window is made.
QString qs(const char* text) { return QString::fromUtf8(text); }

// The label has no parent yet and gets one when it is added to a page's layout. The palette is
// changed on a copy and set back, because a widget's palette cannot be edited in place.
QLabel* heading(const char* text) {
    auto* label = new QLabel(qs(text));
    label->setFont(systemFont(15, QFont::Bold));
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, ThemeColor::headingText());
    label->setPalette(colours);
    return label;
}

// The text style for the attributed strings in the cells. The default colour is worked out anew at
// each call that omits it, not once at start-up.
TextAttributes body(int size = 13, QFont::Weight weight = QFont::Normal, QColor colour = ThemeColor::primaryText()) {
    TextAttributes attributes;
    attributes.font = systemFont(size, weight);
    attributes.foreground = colour;
    return attributes;
}

// Sample choices for the dropdowns on both pages. The two OpenVPN titles are repeated as selected
// items and again in the checks, so a change of wording has to be made in all three places.
struct Protocols final : DropdownDataSource {
    std::vector<DropdownMenuItem> sections() override {
        return {
            {"Recommended", false, false, {}}, {"OpenVPN (UDP)", true, false, {}}, {"OpenVPN (TCP)", true, false, {}}};
    }
};

/// Buttons and controls, one row per kind.
QWidget* makeControlsPage() {
    // The page is returned without a parent, and the caller owns it. Widgets made below with a
    // plain new are handed to it through its layout.
    auto* page = gallery::whitePage(new QWidget);
    page->setObjectName("controls");
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(32, 28, 32, 32);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(16);
    // The next free grid row, shared by the headings and by addRow, which captures it by
    // reference.
    int row = 0;
    // Puts a caption in column 0 and the widgets side by side in column 1. The widgets get the
    // page as their parent when their line joins the grid. The row number moves on only with that
    // last step, so caption and widgets share a row.
    const auto addRow = [&](const char* title, std::vector<QWidget*> widgets) {
        auto* name = new QLabel(qs(title));
        name->setFont(systemFont(12));
        QPalette colours = name->palette();
        colours.setColor(QPalette::WindowText, ThemeColor::secondaryText());
        name->setPalette(colours);
        grid->addWidget(name, row, 0, Qt::AlignVCenter);
        auto* line = new QHBoxLayout;
        line->setSpacing(14);
        for (auto* widget : widgets) line->addWidget(widget, 0, Qt::AlignVCenter);
        // The stretch takes the spare width, so the widgets keep to the left.
        line->addStretch(1);
        grid->addLayout(line, row++, 1);
    };
    grid->addWidget(heading("Buttons"), row++, 0, 1, 2);
    auto* disabled = new ZelkButton(ZelkButtonConfiguration::title("Disabled"));
    disabled->setEnabled(false);
    addRow("Primary", {new ZelkButton(ZelkButtonConfiguration::title("Connect")),
                       new ZelkButton(ZelkButtonConfiguration::title("Download now", 24)), disabled});
    auto* plain = new ZelkButton;
    plain->applyPlainTitleStyle("Not now");
    auto* grey = new ZelkButton(ZelkButtonConfiguration::bezeledTitle("Manage"));
    // A copy of the configuration, so the new colour takes effect only when it is set back below.
    // std::get throws if the contents are of another kind, so this relies on bezeledTitle giving a
    // title without an image.
    auto greyConfiguration = grey->configuration();
    std::get<ZelkButtonConfiguration::OnlyTitle>(greyConfiguration.contentsType).titleConfiguration.titleColor =
        ThemeColor::darkGray();
    grey->setConfiguration(greyConfiguration);
    addRow("Bezeled and plain", {grey, plain});
    const QImage shield = imageNamed("appDataShield", QSize(14, 17));
    auto* left =
        new ZelkButton({ZelkButtonConfiguration::ImageAndTitle{shield, ZelkButtonConfiguration::ImagePosition::left,
                                                               ZelkButtonConfiguration::standardTitle("Protected")},
                        ZelkButtonConfiguration::ImageBackground{"lightToolbarButtonPrimary"}, 4, 22});
    auto* right =
        new ZelkButton({ZelkButtonConfiguration::ImageAndTitle{shield, ZelkButtonConfiguration::ImagePosition::right,
                                                               ZelkButtonConfiguration::standardTitle("Next")},
                        ZelkButtonConfiguration::ImageBackground{"lightToolbarButtonPrimary"}, 4, 22});
    auto* onlyImage = new ZelkButton(ZelkButtonConfiguration::image(imageNamed("warningIcon", QSize(30, 30))));
    onlyImage->setFixedSize(44, 30);
    addRow("Image and title", {left, right, onlyImage});
    auto* secondary = new InformationForUserButton;
    secondary->setAttributedTitle("Agree to required only", systemFont(13), AppColor::actionBlue());
    auto* gotIt = new InformationForUserButton;
    gotIt->setText("Got it");
    gotIt->setMinimumWidth(110);
    addRow("Information", {gotIt, secondary});

    grid->addWidget(heading("Controls"), row++, 0, 1, 2);
    auto* switchOff = makeSwitchControl(ControlState::off);
    // The disabled sample is switched on, so the row shows off, on, and on but disabled.
    auto* switchDisabled = makeSwitchControl(ControlState::on);
    switchDisabled->setEnabled(false);
    addRow("Switch", {switchOff, makeSwitchControl(ControlState::on), switchDisabled});
    auto* radioOn = new RadioButton;
    radioOn->setState(ControlState::on);
    addRow("Radio", {radioOn, new RadioButton});
    auto* segments = new SegmentedControl;
    segments->setFixedSize(360, 32);
    segments->setSegments({"Custom", "Browsing", "Speed", "Download"});
    segments->setSelectedIndex(1);
    addRow("Segmented", {segments});
    // The kind given here and the type in the DTO below name the same form without a title; change
    // them together.
    auto* dropdown = new Dropdown(DropdownType::Kind::noTitle);
    DropdownCellDTO choice;
    choice.type = DropdownType::noTitle();
    choice.dataSource = std::make_shared<Protocols>();
    // controlsLookRight looks for exactly this text in the window.
    choice.selectedItem = "OpenVPN (UDP)";
    dropdown->configure(choice);
    dropdown->setFixedWidth(220);
    addRow("Dropdown", {dropdown});
    auto* field = new SettingsTextField;
    field->setText("10.0.0.1");
    field->setFixedWidth(160);
    auto* invalid = new SettingsTextField;
    invalid->setText("10.0.0");
    // The border colour is set by hand, so the look of a rejected entry is shown without relying
    // on the field to judge its text.
    invalid->setBorderColor(invalid->warningColor);
    invalid->setFixedWidth(160);
    addRow("Text fields", {field, invalid});
    auto* loading = new LoadingView;
    auto model = std::make_shared<LoadingViewModel>();
    model->loadingText = "Loading servers…";
    loading->setViewModel(model);
    addRow("Loading", {loading});
    auto* bar = new MoveAppMainBottomView;
    bar->setFixedWidth(460);
    addRow("Move bar", {bar});
    grid->setColumnStretch(1, 1);
    // By now row is the number after the last one used. That empty row takes the spare height, so
    // the rows above stay together at the top.
    grid->setRowStretch(row, 1);
    // Comes last because the size hint covers only what has been added so far.
    page->resize(720, page->sizeHint().height());
    return page;
}

/// Every cell, in a plain table.
QWidget* makeCellsPage(std::shared_ptr<CellItemsDataSource>& source) {
    auto* page = gallery::whitePage(new QWidget);
    page->setObjectName("cells");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 28, 32, 24);
    column->setSpacing(12);
    column->addWidget(heading("Cells"));
    auto* table = new PlainTableView;
    gallery::whitePage(table->viewport());
    // Handed back through the reference, so the caller shares ownership of the items for as long
    // as the window is in use.
    source = std::make_shared<CellItemsDataSource>();
    // Done before setDataSource, so the cell names are known by the time the table is given its
    // items.
    CellItemsDataSource::registerCells(
        *table, {"CheckboxCell", "CheckboxCellSubtitle", "RadioCell", "DescriptionCell", "LinkCell", "RulesCell",
                 "SeparatorCell", "WarningCell", "ButtonCell", "InfoCell", "Dropdown", "DropdownLeftTitle"});
    // A reference to the source's own list: each push_back below adds a row to the table, in this
    // order.
    auto& items = source->cellItems;
    // Gives the checkbox rows a callback that does nothing, since no settings stand behind them.
    const auto noop = [](bool) {};
    auto checkbox = std::make_shared<CheckboxCellDTO>();
    checkbox->height = 34;
    checkbox->title = "Launch ZelkVPN at login";
    checkbox->checkboxState = ControlState::on;
    checkbox->onCheckboxValueChange = noop;
    items.push_back(checkbox);
    auto subtitle = std::make_shared<CheckboxCellSubtitleDTO>();
    subtitle->height = 92;
    subtitle->title = "Sentrel";
    subtitle->subtitle = "Blocks malicious sites and trackers while you are connected.";
    subtitle->onCheckboxValueChange = noop;
    subtitle->buttonTitle = "Learn more";
    items.push_back(subtitle);
    // Makes a pair with the first one chosen: index 0 is "Dock" and selected, index 1 is "Menu
    // bar" and not.
    for (int i = 0; i < 2; ++i) {
        auto radio = std::make_shared<RadioCellDTO>();
        radio->height = 28;
        radio->mainTitle = i == 0 ? "Dock" : "Menu bar";
        radio->isSelected = i == 0;
        radio->cellIndex = i;
        items.push_back(radio);
    }
    auto separator = std::make_shared<SeparatorCellDTO>();
    separator->height = 16;
    items.push_back(separator);
    auto description = std::make_shared<DescriptionCellDTO>();
    description->height = 40;
    description->description = "Choose the protocol that ZelkVPN uses. Automatic picks the best one for your network.";
    description->descriptionFont = systemFont(12);
    items.push_back(description);
    auto link = std::make_shared<LinkCell::DTO>();
    // One sentence in three parts, with the link in the middle one. The words passed to addLink
    // repeat that part's text, so keep the two the same.
    link->height = 26;
    link->leftCell = AttributedString("Read our", body());
    link->middlleCell = AttributedString("Privacy Policy", body());
    addLink(link->middlleCell, "Privacy Policy", privacyPolicyAddress, false, std::nullopt);
    link->rightCell = AttributedString("for details.", body());
    items.push_back(link);
    auto rules = std::make_shared<RulesCellDTO>();
    rules->height = 44;
    rules->rules =
        AttributedString("Auto-connect joins a VPN server on untrusted Wi-Fi networks. Manage trusted networks.",
                         body(12, QFont::Normal, ThemeColor::secondaryText()));
    // Here the link covers only the last words of a longer text, and they must be spelled as they
    // are in it.
    addLink(rules->rules, "Manage trusted networks", "zelkvpn-sl://preferences", false, std::nullopt);
    items.push_back(rules);
    auto bottomLine = std::make_shared<SeparatorCellDTO>();
    bottomLine->height = 12;
    bottomLine->layoutType = SeparatorCellDTO::LayoutType::bottom;
    items.push_back(bottomLine);
    // The one item that sets no height, so its share of the table's height rests on what its own
    // cellHeight() returns.
    auto warning = std::make_shared<WarningCell::DTO>();
    warning->title = "The kill switch is off";
    warning->text = "Your traffic can leave unprotected while ZelkVPN reconnects. Turn the kill switch on to block it.";
    warning->button = "Turn on";
    warning->buttonAction = [] {};
    items.push_back(warning);
    auto card = std::make_shared<ButtonCellDTO>();
    card->height = 72;
    card->title = AttributedString("Kelvara", body(14, QFont::Bold));
    card->subtitle = AttributedString("A password manager that keeps your logins safe.",
                                      body(12, QFont::Normal, ThemeColor::secondaryText()));
    card->buttonTitle = "Get it";
    card->screenImage = imageNamed("appDataShield", QSize(40, 48));
    items.push_back(card);
    auto info = std::make_shared<InfoCell::DTO>();
    info->height = 64;
    info->title = AttributedString("Two-factor authentication", body(14, QFont::Bold));
    info->subtitle = AttributedString("Updating status…", body(12, QFont::Normal, ThemeColor::secondaryText()));
    info->buttonTitle = "Turn on";
    info->buttonType = InfoCell::ButtonType::primary;
    // Shows the row while it is busy, to go with its "Updating status…" subtitle. The next item
    // leaves the indicator and the button type at their defaults.
    info->isProgressIndicatorHidden = false;
    info->screenImage = imageNamed("warningIcon", QSize(32, 32));
    items.push_back(info);
    auto infoNormal = std::make_shared<InfoCell::DTO>();
    infoNormal->height = 56;
    infoNormal->title = AttributedString("Signed in as alex@example.com", body(14, QFont::Bold));
    infoNormal->subtitle =
        AttributedString("Plan renews on 1 March", body(12, QFont::Normal, ThemeColor::secondaryText()));
    infoNormal->buttonTitle = "Sign out";
    items.push_back(infoNormal);
    auto dropdown = std::make_shared<DropdownCellDTO>();
    dropdown->height = 62;
    // cellsLookRight finds this dropdown by its title and expects the choice set below, so both
    // texts must match the ones there.
    dropdown->type = DropdownType::title("VPN protocol");
    dropdown->dataSource = std::make_shared<Protocols>();
    dropdown->selectedItem = "OpenVPN (TCP)";
    items.push_back(dropdown);
    // Leaves selectedItem unset, which shows the dropdown before a choice is made.
    auto leftTitle = std::make_shared<DropdownCellDTO>();
    leftTitle->height = 36;
    leftTitle->type = DropdownType::leftTitle("Connect to");
    leftTitle->dataSource = std::make_shared<Protocols>();
    items.push_back(leftTitle);
    // The table is made as tall as its rows together, so that the grab can show them all without
    // scrolling. Each height is cut to a whole number before it is added, so 28.5 would count as
    // 28.
    int height = 0;
    for (const auto& item : items) height += static_cast<int>(item->cellHeight());
    table->setFixedSize(560, height);
    table->setDataSource(source);
    column->addWidget(table);
    page->resize(page->sizeHint());
    return page;
}

// Waits up to 1.5 seconds for the window to be exposed. The handle is tested first because it is
// null until the native window exists. Running out of time is not reported here; save looks at the
// exposure again and fails the window.
void settle(QWidget* window) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 1500 && (!window->windowHandle() || !window->windowHandle()->isExposed())) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Let layouts and the first paint finish.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

/// What a wrong view would change, checked in a window's grab: each check prints
/// its finding and answers whether it holds.
using Check = std::function<bool(QWidget* window, const QImage& image)>;

/// A dropdown shows `text` as its choice, drawn in dark ink.
bool dropdownShows(QWidget* window, const QImage& image, Dropdown* dropdown, const QString& text) {
    // Both tests are needed: the text shows that the choice reached the button, the ink that it
    // was painted. A null dropdown counts as not chosen with no ink, so a missing one fails
    // instead of crashing.
    const bool chosen = dropdown && dropdown->dropdownButton->currentText() == text;
    const int ink =
        dropdown ? testsupport::darkPixelsIn(image, testsupport::areaIn(window, dropdown->dropdownButton, image)) : 0;
    std::printf("  dropdown shows \"%s\": %s, %d dark pixels\n", qPrintable(text), chosen ? "yes" : "no", ink);
    return chosen && ink > 30;
}

bool controlsLookRight(QWidget* window, const QImage& image) {
    Dropdown* dropdown = nullptr;
    // Keeps the last dropdown found, which is enough while the controls page has just one. With
    // none it stays null, and dropdownShows fails.
    for (auto* each : testsupport::widgetsOfType<Dropdown>(window)) dropdown = each;
    return dropdownShows(window, image, dropdown, "OpenVPN (UDP)");
}

bool cellsLookRight(QWidget* window, const QImage& image) {
    bool ok = true;
    // The warning banner's face in its colour, its title in the primary text colour.
    const auto warnings = testsupport::widgetsOfType<WarningCell>(window);
    auto* warning = warnings.empty() ? nullptr : warnings.front();
    // Returns at once, because the tests that follow read the banner's parts.
    if (!warning || !warning->warningView->isVisible()) {
        std::printf("  no warning cell shown\n");
        return false;
    }
    const QRect banner = testsupport::areaIn(window, warning->warningView, image);
    // One pixel stands for the whole face: 6 pixels in from the right edge, halfway down. The
    // match is exact, so text, a button or a rounded edge at that point would fail the check.
    const QColor face = image.pixelColor(banner.right() - 6, banner.center().y());
    const bool faceRight = face == ThemeColor::warningBackground();
    const QRect title = testsupport::areaIn(window, warning->warningView->titleLabel, image);
    const QColor text = ThemeColor::primaryText();
    // Counts title pixels within 40 of the text colour in all three channels. The margin lets in
    // some of the softened pixels at the edges of letters, which are a blend of text and
    // background.
    const int titleInk = testsupport::pixelsWhere(image, title, [&](const QColor& pixel) {
        return std::abs(pixel.red() - text.red()) < 40 && std::abs(pixel.green() - text.green()) < 40 &&
               std::abs(pixel.blue() - text.blue()) < 40;
    });
    std::printf("  warning face %s (wanted %s), title ink %d\n", qPrintable(face.name()),
                qPrintable(ThemeColor::warningBackground().name()), titleInk);
    // A failure is remembered rather than returned, so the later findings are still printed.
    ok = ok && faceRight && titleInk > 30;
    // A checkbox row's title in the primary text colour over the white table.
    const auto checkboxes = testsupport::widgetsOfType<CheckboxCell>(window);
    auto* checkbox = checkboxes.empty() ? nullptr : checkboxes.front();
    // Without a checkbox row the ink is 0, which fails the test below.
    const int checkboxInk = checkbox
                                ? testsupport::inkIn(image, testsupport::areaIn(window, checkbox->titleLabel, image),
                                                     ThemeColor::primaryText())
                                      .pixels
                                : 0;
    std::printf("  checkbox title ink %d\n", checkboxInk);
    ok = ok && checkboxInk > 30;
    Dropdown* titled = nullptr;
    for (auto* each : testsupport::widgetsOfType<Dropdown>(window)) {
        // The page has more than one dropdown, so the title picks the right one. The pointer is
        // tested before its text is read, since a dropdown may have no title label.
        if (each->isVisible() && each->titleLabel && each->titleLabel->text() == "VPN protocol") titled = each;
    }
    // The call stands on the left of the &&, so its finding is printed even when an earlier check
    // has failed.
    return dropdownShows(window, image, titled, "OpenVPN (TCP)") && ok;
}

/// A window saved as `name`.png; false when it did not show, is blank or fails `check`.
bool save(QWidget* window, const QDir& directory, const QString& name, std::vector<QImage>& sheet,
          const Check& check = {}) {
    window->show();
    // The grab must wait for this: a picture taken right after show could miss the final layout.
    settle(window);
    const QImage image = window->grab().toImage();
    // Counts distinct colours on every third pixel both ways, about a ninth of the picture. An
    // empty window gives one colour or a few, while softened text and icons give many, and more
    // than 20 are asked for below.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    // Must be read before the window is hidden at the end, since a hidden window is no longer
    // exposed.
    const bool exposed = window->windowHandle() && window->windowHandle()->isExposed();
    bool ok = exposed && image.width() >= 300 && image.height() >= 150 && colours.size() > 20;
    // Saved before the verdict, so the picture of a failed window is there to look at.
    image.save(directory.filePath(name + ".png"));
    std::printf("%s: %dx%d, %zu colours\n", qPrintable(name), image.width(), image.height(), colours.size());
    // The check is on the left so that it runs, and prints what it found, even when the general
    // tests have failed.
    if (check) ok = check(window, image) && ok;
    std::printf("%s %s\n", ok ? "ok" : "FAILED", qPrintable(name));
    // Failed windows go in as well, so the contact sheet keeps a place for each window shown.
    sheet.push_back(image);
    window->hide();
    return ok;
}

void saveContactSheet(const std::vector<QImage>& images, const QDir& directory) {
    const int cell = 420;
    const int columns = 3;
    // Rounds up: 6 pictures need (6 + 2) / 3 = 2 rows, and 7 need 3.
    const int rows = static_cast<int>((images.size() + columns - 1) / columns);
    QImage sheet(columns * cell, rows * cell, QImage::Format_RGB32);
    // A new image holds undefined pixels, and the gaps between the pictures would show them.
    sheet.fill(QColor(0xE8, 0xEA, 0xEC));
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (std::size_t i = 0; i < images.size(); ++i) {
        // The picture is fitted into 400 by 400 with its shape kept, which leaves at least 10
        // pixels on each side. One of 720 by 900 becomes 320 by 400, and one of 300 by 150 is
        // enlarged to 400 by 200.
        const QSize fitted = images[i].size().scaled(cell - 20, cell - 20, Qt::KeepAspectRatio);
        // Centres the picture in its cell, filling rows from the left. For i = 4 that is column 1,
        // row 1, so a 320 by 400 picture starts at x = 420 + 50 and y = 420 + 10.
        const QPoint origin(static_cast<int>(i % columns) * cell + (cell - fitted.width()) / 2,
                            static_cast<int>(i / columns) * cell + (cell - fitted.height()) / 2);
        painter.drawImage(QRect(origin, fitted), images[i]);
    }
    // The painter has to let go of the image before it is saved.
    painter.end();
    sheet.save(directory.filePath("contact-sheet.png"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-DIRECTORY\n", argv[0]);
        return 2;
    }
    zelk::platform::Bundle::setMain(makeApplicationBundle());
    QApplication application(argc, argv);
    // Declared after the application, so it is destroyed before it.
    zelk::platform::MainQueuePump pump;
    QDir directory(QString::fromLocal8Bit(argv[1]));
    // Makes the output directory with any missing parents, and does nothing if it is already
    // there.
    directory.mkpath(".");
    // Has to precede the ChildWindow::make calls below, so that they find a current registry.
    ChildWindowRegistry::setCurrent(std::make_shared<ChildWindowRegistry>());

    bool ok = true;
    std::vector<QImage> sheet;
    {
        std::unique_ptr<QWidget> controls(makeControlsPage());
        // &= evaluates its right side even when ok is already false, where && would skip it. So
        // one failed window does not keep the others from being shown, saved and judged.
        ok &= save(controls.get(), directory, "uikit-controls", sheet, controlsLookRight);
        // Declared before the page, so it is destroyed after it and the items outlive the table
        // that shows them.
        std::shared_ptr<CellItemsDataSource> source;
        std::unique_ptr<QWidget> cells(makeCellsPage(source));
        ok &= save(cells.get(), directory, "uikit-cells", sheet, cellsLookRight);
    }
    {
        auto keychain =
            ChildWindow::make<KeychainWindow>(new InformationForUserViewController(makeKeychainInfoDTO({})));
        // No check is passed here or for the screens after it, so they are judged only on being
        // exposed, their size and their number of colours.
        ok &= save(keychain.get(), directory, "screen-keychain", sheet);
    }
    {
        auto* bottom = fromNib<PrivacyInfoBottomView>();
        // The buttons get their titles before the view goes into the consent content from which
        // the controller is built.
        bottom->configureMainButton(strings::agree(), {});
        bottom->configureSecondaryButton(strings::agreeToRequired(), {});
        auto consent =
            ChildWindow::make<PrivacyDataWindow>(new PrivacyInfoViewController(makePrivacyConsentContent(bottom)));
        ok &= save(consent.get(), directory, "screen-consent", sheet);
    }
    {
        auto move = ChildWindow::make<AppMoveWindow>(new InformationForUserViewController(makeMoveAppDTO({})));
        ok &= save(move.get(), directory, "screen-app-move", sheet);
    }
    {
        auto popUp = ChildWindow::make<SentrelWindow>(
            new PopUpController(strings::sentrelInfoTitle(), strings::sentrelInfoDescriptionEnabled(),
                                strings::sentrelDoneButtonText(), "sentrelInfo"));
        ok &= save(popUp.get(), directory, "screen-pop-up", sheet);
    }
    // Runs after the last save, because the number of pictures decides the number of rows.
    saveContactSheet(sheet, directory);
    // Objects marked with deleteLater normally go when the event loop returns to its outer level,
    // but exec() is never called here. Sending these events by hand deletes them while the
    // application object still exists.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ok ? 0 : 1;
}
