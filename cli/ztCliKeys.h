// ztCliKeys: the keys that change the cap of ratewell-ftp's running transfer on a terminal
// ("+" doubles it, "-" halves it, "0" lifts it), and the terminal mode they are read in.
#pragma once

#include <cstdint>
#include <string>

/// The lowest cap "-" sets: 1 kbit/s.
inline constexpr std::int64_t MinimumKeyCap = 1000;

/// The cap after AKey with ACap in force (0: none) while the transfer moves AMeasured bits per
/// second (0: not known yet). "+" doubles a cap (up to MaxRate) and leaves no cap as it is;
/// "-" halves a cap, and without one caps at half the measured rate (nothing while the rate
/// is not known), never below MinimumKeyCap; "0" lifts the cap. Any other key: ACap.
std::int64_t CapAfterKey(char AKey, std::int64_t ACap, double AMeasured);

/// While it lives, the terminal on ADescriptor hands over each key as it is typed, without
/// echo (signals such as Ctrl-C still work); its mode is restored when the object goes, and by
/// RestoreKeyboardFromSignal when a signal ends the program first. Nothing happens when the
/// descriptor is no terminal, or a terminal of which this process is not in the foreground
/// (changing its mode would stop the process). After Ctrl-Z and fg the keys take over again
/// from the shell's mode; in the background (bg) no key is read, and the mode is given back
/// there without stopping the process. One at a time.
class TztKeyReader {
public:
    explicit TztKeyReader(int ADescriptor);
    ~TztKeyReader();
    TztKeyReader(const TztKeyReader&) = delete;
    TztKeyReader& operator=(const TztKeyReader&) = delete;

    /// The terminal is in the mode of single keys.
    bool Active() const { return FActive; }
    /// The keys typed since the last call; returns at once.
    std::string ReadKeys();

private:
    int FDescriptor;
    bool FActive = false;
};

/// Restores the mode a live TztKeyReader changed; async-signal-safe, for a handler that ends
/// the program by its signal.
void RestoreKeyboardFromSignal() noexcept;
