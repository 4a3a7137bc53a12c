#pragma once

#include "KalvoCompanion/avatar/AvatarCache.h"
#include "platform/core/StandardFolders.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace kalvo::catalog_test {

// Writes a finished one-frame lip-sync cache into `folder`: its frame list, display image and the
// HD crop with face and mask.
inline void writeFinishedCacheFiles(const QString& folder)
{
    QDir().mkpath(folder + QStringLiteral("/wav2lip_hd"));
    const std::pair<const char*, const char*> files[] = {
        { "/frames.json", R"([{"index":0,"frame":"0.png","valid":false,"valid_hd":true}])" },
        { "/0.png", "png" },
        { "/wav2lip_hd/frames_data.json", R"([{"X":0,"Y":0,"Width":1,"Height":1}])" },
        { "/wav2lip_hd/0_face.png", "png" },
        { "/wav2lip_hd/0_mask.png", "png" },
    };
    for (const auto& [name, content] : files) {
        QFile file(folder + QLatin1String(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << name;
        file.write(content);
    }
}

// The same in "<caches>/Speakers/<directory>", opened.
inline std::shared_ptr<AvatarCache> writeFinishedCache(const QString& directory)
{
    writeFinishedCacheFiles(platform::cachesDirectory() + QStringLiteral("/Speakers/") + directory);
    auto cache = AvatarCache::create(directory);
    EXPECT_TRUE(cache.ok());
    return cache ? cache.value() : nullptr;
}

} // namespace kalvo::catalog_test
