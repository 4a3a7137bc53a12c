#pragma once

#include "KalvoCompanion/lists/MarkDownTextViewModel.h"
#include "KalvoCompanion/lists/SharingsPicker.h"
#include "platform/core/Error.h"
#include "platform/core/Subscription.h"

#include <QUrl>
#include <QWidget>

#include <memory>
#include <vector>

class QToolButton;

namespace kalvo {

// A companion's written answer: the rich-text editor under a toolbar with an edit, a format and a
// share button, and the format side panel at the trailing edge.
class MarkDownTextView : public QWidget {
    Q_OBJECT
public:
    using Model = MarkDownTextViewModel;

    explicit MarkDownTextView(QWidget* parent = nullptr);
    ~MarkDownTextView() override;

    Model& model() { return *m_model; }

    bool isSharing() const { return m_isSharing; }
    void setIsSharing(bool sharing);
    bool isInspectorPresented() const { return m_isInspectorPresented; }
    void setIsInspectorPresented(bool presented);

    QToolButton* editButton() const { return m_editButton; }
    QToolButton* formatButton() const { return m_formatButton; }
    QToolButton* shareButton() const { return m_shareButton; }
    QWidget* inspector() const { return m_inspector; }
    SharingsPicker* sharingsPicker() const { return m_sharingsPicker; }

    // Writes the text the editor shows (with the user's edits) to a new RTF file under the temporary
    // folder and answers its URL.
    platform::Result<QUrl> saveAttributedTextAsRTF();

private:
    void updateToolbar();

    std::unique_ptr<Model> m_model;
    bool m_isSharing = false;
    bool m_isInspectorPresented = false;
    QToolButton* m_editButton = nullptr;
    QToolButton* m_formatButton = nullptr;
    QToolButton* m_shareButton = nullptr;
    QWidget* m_inspector = nullptr;
    SharingsPicker* m_sharingsPicker = nullptr;
    std::vector<platform::Subscription> m_cancellables;
    QMetaObject::Connection m_actionSubscription;
};

} // namespace kalvo
