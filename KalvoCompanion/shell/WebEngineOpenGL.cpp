#include "WebEngineOpenGL.h"

#include "platform/core/Logger.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <memory>

// Qt GUI's own setter for the context its modules share through (exported, not in the public
// headers); the web engine and Qt's views read it with QOpenGLContext::globalShareContext().
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace kalvo {

namespace {

// Registered only for a context made here: it goes with the application object, before Qt's
// platform integration does.
void deleteSharedContext()
{
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    qt_gl_set_global_share_context(nullptr);
    delete context;
}

} // namespace

bool prepareOpenGLForWebEngine()
{
    if (QOpenGLContext::globalShareContext())
        return true;
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(QSurfaceFormat::defaultFormat());
    if (!context->create()) {
        platform::Logger("WebEngineOpenGL")
            .logError(QStringLiteral("No OpenGL context for the web engine: its pages draw without the GPU"));
        return false;
    }
    qt_gl_set_global_share_context(context.release());
    qAddPostRoutine(deleteSharedContext);
    // The web engine's views share with that context only under this attribute. Qt notes in the
    // log that it is usually set before the application object; set now it is read all the same.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}

} // namespace kalvo
