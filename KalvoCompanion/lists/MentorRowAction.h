#pragma once

#include "KalvoCompanion/catalog/MentorInfo.h"

namespace kalvo {

// What the user chose on a companion row; every case carries the row's companion.
struct MentorRowAction {
    enum class Kind { callMentor, callRealUser, link, favorite };

    Kind kind = Kind::callMentor;
    MentorInfoRef mentor;

    static MentorRowAction callMentor(MentorInfoRef mentor) { return { Kind::callMentor, std::move(mentor) }; }
    static MentorRowAction callRealUser(MentorInfoRef mentor) { return { Kind::callRealUser, std::move(mentor) }; }
    static MentorRowAction link(MentorInfoRef mentor) { return { Kind::link, std::move(mentor) }; }
    static MentorRowAction favorite(MentorInfoRef mentor) { return { Kind::favorite, std::move(mentor) }; }

    QString mentorId() const { return mentor ? mentor->details.mentorId : QString(); }

    // Same case and same companion id.
    bool operator==(const MentorRowAction& other) const { return kind == other.kind && mentorId() == other.mentorId(); }
};

} // namespace kalvo
