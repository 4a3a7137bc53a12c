#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace testing_support {

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    QString path(const QString& name = {}) const
    {
        return name.isEmpty() ? m_dir.path() : QDir(m_dir.path()).filePath(name);
    }

private:
    QTemporaryDir m_dir;
};

} // namespace testing_support
