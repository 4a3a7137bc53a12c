#pragma once

namespace kalvo {

// Asks the desktop to draw the user's attention to the application (the task-bar entry flashes
// until the application is activated or the request is cancelled).
class UserAttentionRequester {
public:
    virtual ~UserAttentionRequester() = default;
    // Returns the identifier of the new request.
    virtual int requestUserAttention() = 0;
    virtual void cancelUserAttentionRequest(int requestID) = 0;
};

// Marks every top-level window as demanding attention (urgency hint) through QApplication::alert.
class QtUserAttentionRequester final : public UserAttentionRequester {
public:
    static QtUserAttentionRequester& instance();

    int requestUserAttention() override;
    void cancelUserAttentionRequest(int requestID) override;

private:
    int m_lastRequestID = 0;
};

} // namespace kalvo
