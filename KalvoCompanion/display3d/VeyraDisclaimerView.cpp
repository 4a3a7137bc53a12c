/*
 * Leads the user through three pages, safety, warranty and health, of which the first two need a
 * ticked box before Continue works. The model holds the current stage and the view follows it: a
 * button click runs finishStage(), which reports the acceptance through onAccept and advances the
 * model, and the model's stageDidChange callback brings showStage() to swap and fade in the page.
 * The controller owns the model and ties the view to it, so it also cuts that tie when it is
 * destroyed.
 */
#include "VeyraDisclaimerView.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace kalvo {

namespace {

// Texts are keys of the string table, shown as written without a translation.
QString localized(const QString& key)
{
    // translate() hands back the key itself when no translation is installed. The temporary UTF-8
    // bytes live until the call has returned.
    return QCoreApplication::translate("VeyraDisclaimerView", key.toUtf8().constData());
}

QLabel* textLabel(const QString& text, int pointSize, QFont::Weight weight = QFont::Normal)
{
    // markdownBold() escapes the text, so in rich text mode only its own bold tags act as markup.
    // The label has no parent yet; the layout it is added to gives it one.
    auto* label = new QLabel(VeyraDisclaimerView::markdownBold(text));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

QFont mainFont(QWidget* widget, bool bold = false)
{
    // Starts from the widget's own font, so the family and other style settings are kept and only
    // size and boldness change.
    QFont font = widget->font();
    font.setPointSize(14);
    font.setBold(bold);
    return font;
}

} // namespace

// Moves the model on and tells the view. The comparison relies on the enumerators being declared
// in page order; asking for the current or an earlier stage changes nothing and calls nobody.
void VeyraDisclaimerView::Model::setStage(Stage stage)
{
    // Only forward.
    if (int(stage) <= int(m_stage))
        return;
    // Stored before the callback, because showStage() takes no notice of its argument and reads
    // the stage back from the model.
    m_stage = stage;
    if (stageDidChange)
        stageDidChange(stage);
}

// Splitting at the markers puts plain text at even positions and bold text at odd ones: "a **b**
// c" gives "a ", "b", " c" and becomes "a <b>b</b> c". In "a **b" the odd part is also the last,
// so it has no closing marker and the text comes out as it was written.
QString VeyraDisclaimerView::markdownBold(const QString& text)
{
    QString out;
    const QStringList parts = text.split("**");
    for (int i = 0; i < parts.size(); ++i) {
        // Escaped part by part before the tags are added; escaping the joined result would turn
        // the tags into visible text.
        const QString escaped = parts[i].toHtmlEscaped();
        // An odd part lies between a pair of markers; a trailing unpaired marker stays literal.
        if (i % 2 == 1 && i < parts.size() - 1)
            out += "<b>" + escaped + "</b>";
        else
            out += (i % 2 == 1 ? "**" : "") + escaped;
    }
    return out;
}

QUrl VeyraDisclaimerView::manualUrl()
{
    QString base = qEnvironmentVariable("KALVO_WEBSITE_URL", "https://kalvo.app");
    // Drops every trailing slash, so that the path appended below is joined with exactly one.
    while (base.endsWith('/'))
        base.chop(1);
    return QUrl(base + "/view/manual");
}

// Builds one acceptance page and wires its controls. An empty subtitle, paragraph or bullet list
// leaves that section out. The returned pointers refer to widgets that belong to the page, and the
// page has no parent until the constructor adds it to the stack.
VeyraDisclaimerView::Stage VeyraDisclaimerView::makeAcceptStage(const QString& title, const QString& subtitle,
    const QStringList& bullets, const QString& paragraph, const QString& boxText, const QString& linkText)
{
    Stage stage;
    stage.page = new QWidget;
    auto* layout = new QVBoxLayout(stage.page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textLabel(localized(title), 20, QFont::DemiBold), 0, Qt::AlignHCenter);
    layout->addSpacing(10);
    if (!subtitle.isEmpty())
        layout->addWidget(textLabel(localized(subtitle), 16), 0, Qt::AlignHCenter);
    if (!paragraph.isEmpty())
        layout->addWidget(textLabel(localized(paragraph), 14));
    if (!bullets.isEmpty()) {
        auto* list = new QVBoxLayout;
        list->setSpacing(0);
        for (const QString& bullet : bullets) {
            auto* row = new QHBoxLayout;
            auto* dot = textLabel("•", 14, QFont::Black);
            row->addWidget(dot, 0, Qt::AlignTop);
            // The stretch gives the text all the remaining width to wrap in, while the dot stays
            // beside its first line.
            row->addWidget(textLabel(localized(bullet), 14), 1);
            list->addLayout(row);
        }
        layout->addLayout(list);
        layout->addSpacing(16);
    }
    stage.box = new QCheckBox(localized(boxText));
    stage.box->setFont(mainFont(stage.box, true));
    layout->addWidget(stage.box);
    layout->addSpacing(14);
    auto* buttons = new QHBoxLayout;
    stage.link = new QPushButton(localized(linkText));
    stage.link->setFlat(true);
    stage.link->setFont(mainFont(stage.link));
    stage.link->setStyleSheet("color: palette(link); border: none;");
    stage.continueButton = new QPushButton(localized("Continue"));
    stage.continueButton->setFont(mainFont(stage.continueButton));
    // Has to match the unticked box by hand, since toggled is emitted only when the box changes
    // and would not set the starting state.
    stage.continueButton->setEnabled(false);
    buttons->addWidget(stage.link);
    buttons->addStretch(1);
    buttons->addWidget(stage.continueButton);
    layout->addLayout(buttons);

    QCheckBox* box = stage.box;
    QPushButton* continueButton = stage.continueButton;
    connect(box, &QCheckBox::toggled, continueButton, &QPushButton::setEnabled);
    connect(continueButton, &QPushButton::clicked, this, [this] { finishStage(); });
    connect(stage.link, &QPushButton::clicked, this, [this] {
        // Looked up at click time, so a handler assigned after construction is the one used, and
        // an empty one makes the link do nothing.
        if (openUrl)
            openUrl(manualUrl());
    });
    return stage;
}

VeyraDisclaimerView::VeyraDisclaimerView(Model& model, QWidget* parent)
    : QWidget(parent)
    , openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); })
    , m_model(model)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 10, 32, 32);
    m_stack = new QStackedWidget;
    outer->addWidget(m_stack);
    // 464 for the content plus the left and right margins of 32 each, 528 in all.
    setFixedWidth(464 + 64);

    m_safety = makeAcceptStage("Safety Snapshot", "Use safely — read & accept before continuing",
        {
            "**Intended use:** external AI-avatar display driven by one USB-C cable; mount with the built-in clips or "
            "supported mounts.",
            "**Power only via 5 V USB-C (≤ 1.5 A);** wrong voltage may damage the unit.",
            "**Do not open the housing;** only qualified technicians may service it (opening voids warranty).",
            "**Disconnect immediately** if you smell burning or hear unusual noise.",
            "**Not for life-support or safety-critical use.**",
        },
        {}, "I have read and understand these safety requirements", "Read full manual");
    m_warranty = makeAcceptStage("Warranty & Liability", {}, {},
        "This product carries a **24-month limited warranty** for defects in materials and workmanship. "
        "**Seller’s liability is limited to repair or replacement of the unit; incidental or consequential damages "
        "are excluded.**",
        "I accept the Warranty & Liability terms", "Read full warranty");

    // This page has no box to tick: Done is enabled from the start and goes through the same
    // finishStage() as the Continue buttons.
    m_health = new QWidget;
    auto* health = new QVBoxLayout(m_health);
    health->setContentsMargins(0, 0, 0, 0);
    health->addWidget(textLabel(localized("Health & Safety Warning"), 20, QFont::DemiBold), 0, Qt::AlignHCenter);
    health->addSpacing(10);
    health->addWidget(textLabel(
        localized(
            "3D effects may cause eye strain, headache, dizziness, nausea, or—in rare cases—photosensitive seizures. "
            "If you notice any of these symptoms, stop using the display and rest until they are gone. If you have a "
            "vision, balance, migraine or neurological condition (including seizures or epilepsy), consult a doctor "
            "before use. Use the display in a well-lit room and take regular breaks. This accessory is not a medical "
            "device."),
        14));
    m_done = new QPushButton(localized("Done"));
    m_done->setDefault(true);
    m_done->setFont(mainFont(m_done));
    health->addWidget(m_done, 0, Qt::AlignHCenter);
    connect(m_done, &QPushButton::clicked, this, [this] { finishStage(); });

    m_stack->addWidget(m_safety.page);
    m_stack->addWidget(m_warranty.page);
    m_stack->addWidget(m_health);
    // Takes the model's only callback slot, replacing whatever was there. It captures this view,
    // so it must be cleared before the model could call it on a deleted view.
    m_model.stageDidChange = [this](Model::Stage) { showStage(); };
    // The model may already be past the first stage, so the starting page is chosen from it. This
    // comes last because the page must already be in the stack to be made current.
    showStage();
}

void VeyraDisclaimerView::showStage()
{
    // Health is the fallback for any stage that is neither safety nor warranty.
    QWidget* page = m_health;
    if (m_model.stage() == Model::Stage::safety)
        page = m_safety.page;
    else if (m_model.stage() == Model::Stage::warranty)
        page = m_warranty.page;
    // A stage's box starts cleared each time it comes on screen.
    for (Stage* stage : { &m_safety, &m_warranty }) {
        // Clearing a ticked box emits toggled(false), which also disables that page's Continue
        // button.
        if (stage->page == page)
            stage->box->setChecked(false);
    }
    m_stack->setCurrentWidget(page);
    auto* effect = new QGraphicsOpacityEffect(page);
    // The page takes ownership of the effect. Removing it when the fade ends deletes it, so the
    // page is painted directly again; using the page as the connection's context keeps the handler
    // from running once the page is gone.
    page->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", page);
    fade->setDuration(250);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    connect(fade, &QPropertyAnimation::finished, page, [page] { page->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    adjustSize();
}

void VeyraDisclaimerView::finishStage()
{
    // Read before onAccept runs, since that handler may move the model itself. If it jumps from
    // safety straight to health, the later request for warranty is a step back and setStage()
    // ignores it. Accepting health is reported too, but no stage follows it.
    const Model::Stage stage = m_model.stage();
    if (m_model.onAccept)
        m_model.onAccept(stage);
    if (stage == Model::Stage::safety)
        m_model.setStage(Model::Stage::warranty);
    else if (stage == Model::Stage::warranty)
        m_model.setStage(Model::Stage::health);
}

// The box of the page on screen, chosen by the model's stage; null on the health page, so callers
// must check. continueButton() and linkButton() work the same way.
QCheckBox* VeyraDisclaimerView::acceptanceBox() const
{
    if (m_model.stage() == Model::Stage::safety)
        return m_safety.box;
    if (m_model.stage() == Model::Stage::warranty)
        return m_warranty.box;
    return nullptr;
}

QPushButton* VeyraDisclaimerView::continueButton() const
{
    if (m_model.stage() == Model::Stage::safety)
        return m_safety.continueButton;
    if (m_model.stage() == Model::Stage::warranty)
        return m_warranty.continueButton;
    return nullptr;
}

QPushButton* VeyraDisclaimerView::linkButton() const
{
    if (m_model.stage() == Model::Stage::safety)
        return m_safety.link;
    if (m_model.stage() == Model::Stage::warranty)
        return m_warranty.link;
    return nullptr;
}

// The view's constructor reads the model's stage and installs its callback, so viewModel must be
// declared before m_view to be constructed by then. The view starts without a parent.
VeyraDisclaimerViewController::VeyraDisclaimerViewController(QObject* parent)
    : QObject(parent)
    , m_view(new VeyraDisclaimerView(viewModel))
{
}

VeyraDisclaimerViewController::~VeyraDisclaimerViewController()
{
    // The callback holds the view's address, and the view's lifetime is not tied to this object,
    // so the link is cut before the model goes away.
    viewModel.stageDidChange = nullptr;
    // The view lives in the window, which its owner deletes.
}

} // namespace kalvo
