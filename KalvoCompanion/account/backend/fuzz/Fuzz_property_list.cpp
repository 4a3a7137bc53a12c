// Arbitrary bytes through the XML property-list reader and on into the companion list decoder,
// as the built-in companions list is read.
#include "KalvoCompanion/account/backend/PropertyListReader.h"
#include "KalvoCompanion/catalog/MentorInfo.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const auto j = kalvo::readPropertyList(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        (void)kalvo::decodeMentorList(j);
    } catch (const std::exception&) {
    }
    return 0;
}
