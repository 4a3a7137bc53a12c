/*
 * Exercises the text field and text view as real widgets: stored text, panel style, fonts, layer
 * background, in-place editing, placeholder and automatic height. Most tests set properties and
 * read them back without showing anything. The editing test does need an exposed window, because
 * it sends a mouse click, finds the line editor the field opened and ends it with Return.
 */
#include "KalvoCompanion/shell/kit/RBTextField.h"
#include "KalvoCompanion/shell/kit/RBTextView.h"
#include "KitGuiSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

using kalvo::RBTextField;
using kalvo::RBTextVerticalAlignment;

namespace {

TEST(RBTextFieldTests, textAccessorsTreatNoneAsEmpty)
{
    RBTextField field;
    ASSERT_NE(field.customCell(), nullptr);
    field.setText(QStringLiteral("hello"));
    // Setting no text clears the earlier "hello" instead of leaving it in place.
    field.setText(std::nullopt);
    EXPECT_EQ(field.text(), QString());
    kalvo::RBAttributedString styled;
    styled.text = QStringLiteral("styled");
    styled.foregroundColor = QColor(Qt::red);
    field.setAttributedText(styled);
    EXPECT_EQ(field.text(), QStringLiteral("styled"));
    field.setAttributedText(std::nullopt);
    // The red colour has to go along with the text, since the result is compared with a default
    // attributed string.
    EXPECT_EQ(field.attributedText(), kalvo::RBAttributedString {});
}

TEST(RBTextFieldTests, panelStyleSwitch)
{
    RBTextField off;
    EXPECT_EQ(off.textVerticalAlignment(), RBTextVerticalAlignment::defaultAlignment);
    off.setUsesDefaultPanelStyle(false);
    // Turning it off still centres the text and leaves the border alone.
    EXPECT_EQ(off.textVerticalAlignment(), RBTextVerticalAlignment::center);
    EXPECT_EQ(off.layer().borderWidth(), 0);
    EXPECT_TRUE(off.isBezeled());
    EXPECT_EQ(off.textInset(), kalvo::EdgeInsets {});

    RBTextField on;
    // Top and bottom get different values that are not 4, so the check below shows that the panel
    // style replaces only left and right: { 3, 0, 5, 0 } becomes { 3, 4, 5, 4 }.
    on.setTextInset(kalvo::EdgeInsets { 3, 0, 5, 0 });
    on.setUsesDefaultPanelStyle(true);
    EXPECT_EQ(on.textVerticalAlignment(), RBTextVerticalAlignment::center);
    EXPECT_FALSE(on.isBordered());
    EXPECT_FALSE(on.isBezeled());
    EXPECT_EQ(on.layer().borderWidth(), 1);
    EXPECT_EQ(on.layer().cornerRadius(), 4);
    EXPECT_EQ(on.textInset(), (kalvo::EdgeInsets { 3, 4, 5, 4 }));
    // The cell does the text placement, so its inset has to stay equal to the field's.
    EXPECT_EQ(on.customCell()->textInset(), on.textInset());
}

TEST(RBTextFieldTests, monospacedDigitsKeepTheBaseFont)
{
    RBTextField field;
    const QFont original = field.font();
    field.setUsesMonospacedFont(true);
    // Turning on fixed-width digits leaves the font equal to the original, so the effect has to be
    // measured by width further down.
    EXPECT_EQ(field.effectiveFont(), original);
    QFont bigger = original;
    bigger.setPointSizeF(original.pointSizeF() + 6);
    field.setTextFont(bigger);
    EXPECT_EQ(field.font(), bigger);

    // Digits all take the widest digit's advance.
    field.setText(QStringLiteral("1111"));
    // Both strings have four digits, so equal size hints mean that the narrow 1 takes as much room
    // as the 8.
    const int ones = field.sizeHint().width();
    field.setText(QStringLiteral("8888"));
    EXPECT_EQ(field.sizeHint().width(), ones);
}

TEST(RBTextFieldTests, drawsBackgroundOnItsLayerOnlyWhenAsked)
{
    RBTextField field;
    field.setBackgroundColor(QColor(10, 20, 30));
    // The colour is remembered but does not reach the layer until drawing is turned on; turning it
    // off empties the layer's colour again.
    EXPECT_FALSE(field.layer().backgroundColor());
    field.setDrawsBackground(true);
    EXPECT_EQ(field.layer().backgroundColor(), QColor(10, 20, 30));
    field.setDrawsBackground(false);
    EXPECT_FALSE(field.layer().backgroundColor());
}

TEST(RBTextFieldTests, editingHappensInTheAlignedRectAndEndsWithTheNewText)
{
    QWidget window;
    window.resize(200, 60);
    auto* field = new RBTextField(&window);
    field->setGeometry(0, 0, 200, 40);
    field->setTextVerticalAlignment(RBTextVerticalAlignment::center);
    field->setText(QStringLiteral("draft"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QString edited;
    QObject::connect(field, &RBTextField::textEdited, [&](const QString& text) { edited = text; });
    // The point lies at mid-height of the 40-high field, where the centred text is.
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(field->isEditing());
    auto* editor = field->findChild<QLineEdit*>();
    ASSERT_TRUE(editor);
    // The aligned rectangle may have fractions, while widget geometry is whole pixels, so
    // toAlignedRect() takes the smallest whole rectangle that contains it.
    EXPECT_EQ(editor->geometry(), field->customCell()->alignedRect(QRectF(field->rect())).toAlignedRect());
    // QLineEdit::setText() does not emit the editor's own textEdited signal, so the new text has
    // to reach the field when Return ends the editing.
    editor->setText(QStringLiteral("final"));
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(edited, QStringLiteral("final"));
    EXPECT_EQ(field->text(), QStringLiteral("final"));
    // The editor that ended goes (a deferred deletion) before the next click.
    QCoreApplication::processEvents();
    // processEvents() does not carry out deferred deletions, so they are sent explicitly here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A label is also an RBTextField, but a click must not open an editor in it.
    auto* label = RBTextField::labelWithString(QStringLiteral("label"), &window);
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(label->isEditing());
}

TEST(RBTextViewTests, placeholderFollowsTheText)
{
    kalvo::RBTextView view;
    view.resize(200, 80);
    // No placeholder view exists until a placeholder is set, and removing the placeholder at the
    // end makes the accessor null again.
    EXPECT_EQ(view.placeholderTextView(), nullptr);
    view.setPlaceholder(QStringLiteral("Type a message"));
    auto* placeholder = view.placeholderTextView();
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The placeholder lies over the text view, so it must report no hit and let clicks through to
    // the view that takes the text.
    EXPECT_EQ(placeholder->hitTest(QPoint(5, 5)), nullptr);
    EXPECT_EQ(placeholder->toPlainText(), QStringLiteral("Type a message"));
    // The view is never shown in this test, so isVisible() would be false in any case; isHidden()
    // tells whether the placeholder itself was hidden.
    EXPECT_FALSE(placeholder->isHidden());

    view.setPlainText(QStringLiteral("hi"));
    EXPECT_TRUE(placeholder->isHidden());
    view.clear();
    EXPECT_FALSE(placeholder->isHidden());

    QFont font = view.font();
    font.setPointSize(20);
    view.setPlaceholderFont(font);
    view.setPlaceholderTextColor(QColor(1, 2, 3));
    EXPECT_EQ(placeholder->font().pointSize(), 20);
    view.setTextInset(kalvo::EdgeInsets { 3, 5, 4, 6 });
    // Both insets must match, or the placeholder would not start where typed text does.
    EXPECT_EQ(placeholder->textInset(), view.textInset());
    view.setPlaceholder(std::nullopt);
    EXPECT_EQ(view.placeholderTextView(), nullptr);
}

TEST(RBTextViewTests, insetsAndHeightThatFollowsTheText)
{
    kalvo::RBTextView view;
    view.resize(200, 40);
    view.setTextInset(kalvo::EdgeInsets { 3, 5, 4, 6 });
    // Halves round away from zero: (5 + 6) / 2 = 5.5 -> 6, (3 + 4) / 2 = 3.5 -> 4.
    EXPECT_EQ(view.textContainerInset(), QSizeF(6, 4));
    // The origin keeps the exact left 5 and top 3, while the container inset above has one
    // averaged value per axis.
    EXPECT_EQ(view.textContainerOrigin(), QPointF(5, 3));
    view.setTextInset(std::nullopt);
    EXPECT_EQ(view.textContainerInset(), QSizeF(0, 0));

    // The height constraint exists only while the view fits its text, so it is tested for presence
    // before it is dereferenced.
    EXPECT_FALSE(view.heightConstraint());
    view.setFitsTextSize(true);
    ASSERT_TRUE(view.heightConstraint());
    view.setPlainText(QStringLiteral("one"));
    const qreal oneLine = *view.heightConstraint();
    view.setPlainText(QStringLiteral("one\ntwo\nthree"));
    // Comparing with twice the height of one line avoids relying on an exact line height, which
    // depends on the font.
    EXPECT_GT(*view.heightConstraint(), oneLine * 2);
    // The constraint can have a fraction but a widget's minimum height is whole; truncating it
    // accepts either rounding, so 51.5 allows 51 or 52.
    EXPECT_GE(view.minimumHeight(), int(*view.heightConstraint()));
    view.setFitsTextSize(false);
    EXPECT_FALSE(view.heightConstraint());
    // Turning fitting off must also release the minimum height, or the view could not shrink below
    // its last text.
    EXPECT_EQ(view.minimumHeight(), 0);
}

} // namespace
