#include "KalvoCompanion/shell/WebEngineOpenGL.h"

#include <QCoreApplication>
#include <QOpenGLContext>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// The application starts without OpenGL; the context the web engine shares through is made on
// demand, once, and announced the way the engine looks for it.
TEST(WebEngineOpenGL, TheSharedContextIsMadeOnDemandAndOnlyOnce)
{
    ASSERT_FALSE(QOpenGLContext::globalShareContext()) << "no OpenGL with the application object";
    ASSERT_TRUE(prepareOpenGLForWebEngine());
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->isValid());
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));

    EXPECT_TRUE(prepareOpenGLForWebEngine());
    EXPECT_EQ(QOpenGLContext::globalShareContext(), context);
}

} // namespace
} // namespace kalvo
