#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <string>

#include "common/sleeper.h"
#include "relay/device_registry.h"

// Endless workers that poll the rental service. Each runs on a worker of
// its own for the rest of the program and absorbs every failure of a pass;
// they return only when the sleeper throws, which tests use to stop them.
namespace monitors {

inline constexpr std::chrono::seconds kNoticeRefresh{600};
inline constexpr std::chrono::seconds kNoticeRetry{100};
inline constexpr std::chrono::seconds kExpiryPass{1000};
inline constexpr std::chrono::seconds kLivenessWait{18000};
// After a liveness pass that waited nowhere (no tokens, or every token
// rejected with relays), so the monitor never spins.
inline constexpr std::chrono::seconds kIdlePassPause{60};

// Hands a new text to a label; the program posts it to the GUI thread.
using ShowText = std::function<void(const std::string& text)>;

// The notice line: asks for the notice; on success writes it as a
// diagnostic line (common::echoText: cut beyond common::kMaxEchoBytes),
// shows it and waits kNoticeRefresh; on any failure writes "Lỗi", shows an
// empty text and waits kNoticeRetry. Forever.
void CheckTBNB(const std::string& serviceAddress, const common::Sleeper& sleep,
               const ShowText& showNotice);

// The status line: each pass reads the token file and asks for every
// token's days left, one after another, showing the warning of each token
// that needs one (so the last one in file order stays); then waits
// kExpiryPass. A token whose call fails or whose count does not read is
// skipped; an unreadable token file makes a pass that checks nothing. The
// status line is never cleared.
void CheckSTT(const std::string& serviceAddress, const std::string& programDir,
              const common::Sleeper& sleep, const ShowText& showStatus);

// Liveness: each pass reads the token file and looks every token up. A
// token that the service rejects (Sai_Token) while `registry` holds
// endpoints for it gets `adb disconnect` queued for each endpoint
// (adb::disconnectInTurn), not waited for, and the next token follows at
// once; every other token costs a wait of kLivenessWait. A pass that failed
// (unreadable token file, a disconnect that could not be queued, with the
// line "adb disconnect <endpoint> not started: no thread") waits
// kLivenessWait; a pass
// that waited nowhere pauses kIdlePassPause. Forever.
void CheckliveToken(const std::string& serviceAddress, const std::string& programDir,
                    const relay::DeviceRegistry& registry, const QString& adb,
                    const common::Sleeper& sleep);

}  // namespace monitors
