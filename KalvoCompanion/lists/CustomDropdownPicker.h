#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <concepts>
#include <functional>
#include <vector>

namespace kalvo {

// The untyped part of CustomDropdownPicker: a fixed-width button that shows the current choice
// with a chevron and, when clicked, unfolds the list of all choices 4 points below itself, floating
// over the window, with a check mark at the current one.
class DropdownPickerBase : public QWidget {
    Q_OBJECT
public:
    bool isExpanded() const { return m_isExpanded; }
    qreal buttonHeight() const { return m_buttonHeight; }
    qreal pickerWidth() const { return m_width; }

    QAbstractButton* button() const { return m_button; }
    QString buttonTitle() const;
    // The unfolded list (kept while folded, hidden) and its rows, in option order.
    QWidget* optionsList() const { return m_list; }
    QList<QAbstractButton*> rows() const { return m_rows; }
    bool rowIsChecked(int index) const;

    // Shows the caller's current selection again.
    void updateView();

protected:
    DropdownPickerBase(QColor backgroundColor, QColor optionsBackgroundColor, qreal width, QWidget* parent);
    ~DropdownPickerBase() override;

    virtual QStringList descriptions() const = 0;
    virtual QString selectionDescription() const = 0;
    // The index of the option equal to the selection, or -1.
    virtual int selectedIndex() const = 0;
    virtual void select(int index) = 0;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setIsExpanded(bool expanded);
    void rebuildRows();
    void placeList();

    QColor m_backgroundColor;
    QColor m_optionsBackgroundColor;
    qreal m_width;
    bool m_isExpanded = false;
    qreal m_buttonHeight = 0;
    QAbstractButton* m_button = nullptr;
    QWidget* m_buttonFrame = nullptr;
    QPointer<QWidget> m_list;
    QWidget* m_rowsBox = nullptr;
    QList<QAbstractButton*> m_rows;
};

// What an option must supply: equality, and a text found by argument-dependent lookup as
// `description(option)`, shown on the button and in the rows.
template <class Option>
concept DropdownOption = std::equality_comparable<Option> && requires(const Option& option)
{
    {
        description(option)
        } -> std::convertible_to<QString>;
};

// The application's drop-down selector. It writes only the caller's `selection` binding.
template <DropdownOption Option> class CustomDropdownPicker : public DropdownPickerBase {
public:
    struct Binding {
        std::function<Option()> get;
        std::function<void(const Option&)> set;
    };

    CustomDropdownPicker(Binding selection, std::vector<Option> options, QColor backgroundColor,
        QColor optionsBackgroundColor, qreal width, QWidget* parent = nullptr)
        : DropdownPickerBase(backgroundColor, optionsBackgroundColor, width, parent)
        , m_selection(std::move(selection))
        , m_options(std::move(options))
    {
        updateView();
    }

    const std::vector<Option>& options() const { return m_options; }

protected:
    QStringList descriptions() const override
    {
        QStringList texts;
        for (const Option& option : m_options)
            texts.append(QString(description(option)));
        return texts;
    }
    QString selectionDescription() const override { return QString(description(m_selection.get())); }
    int selectedIndex() const override
    {
        const Option current = m_selection.get();
        for (size_t i = 0; i < m_options.size(); ++i) {
            if (m_options[i] == current)
                return int(i);
        }
        return -1;
    }
    void select(int index) override { m_selection.set(m_options.at(size_t(index))); }

private:
    Binding m_selection;
    std::vector<Option> m_options;
};

} // namespace kalvo
