#pragma once
// The wave audio manager: every sound consumer holds one as its member `wam`.
// Recording side: choose a device format (selectDevice), capture into fixed-size
// blocks (StartRecording), hand them out one at a time (take), stop and close.
// Playback side (the microphone test): play blocks on the default output.
//
// Device indexes are positions in platform::listAudioSources(); deviceList() gives
// the same list for the settings (recordingDeviceName, recordingDeviceCount).
#include <memory>
#include <string>
#include <vector>

#include "engine/media/CwaveQueue.h"
#include "platform/AudioSources.h"
#include "platform/AudioTypes.h"

namespace platform {
class AudioCapture;
class AudioPlayback;
}  // namespace platform
class waveRecorderThread;
class CWavePlayerThread;
class CSoundMixer;

class CWaveAudioMgr {
public:
    // Blocks the device keeps for us, so a late consumer loses nothing.
    static constexpr unsigned kDeviceBuffers = 60;

    CWaveAudioMgr();
    ~CWaveAudioMgr();  // closes capture and playback if still open
    CWaveAudioMgr(const CWaveAudioMgr&) = delete;
    CWaveAudioMgr& operator=(const CWaveAudioMgr&) = delete;

    // The capture devices, in device-index order.
    static std::vector<platform::AudioSource> deviceList();

    // The first format of the preference order that `accepts` takes; false if none.
    static bool chooseFormat(bool (*accepts)(const platform::AudioFormat&),
                             platform::AudioFormat& out);
    // requested 0: one fifteenth of a second; rounded up to whole sample frames.
    static unsigned bufferSizeFor(const platform::AudioFormat& format, unsigned requested);

    // What is recorded: the microphone (the device selectDevice() names), the desktop
    // (the default output's monitor) or both mixed. desktopVolume: the desktop's level,
    // 0..65535. Before selectDevice().
    enum class Sources { Mic, Desktop, Both };
    void setSources(Sources sources, int desktopVolume);
    static Sources sourcesFor(const std::string& setting);
    Sources sources() const { return sources_; }

    // -1: the configured recordingDevice. 1 when a format was chosen, else 0.
    int selectDevice(int deviceIndex);
    // bufferSize and volume 0: the defaults. 1 when capture runs, 0 when no device
    // could be found; device failures throw UException with the result's text.
    int StartRecording(int bufferSize, int volume);
    // Pauses capture; throws on a device failure (not once the server is gone).
    void stop();
    // Ends capture. discard: also frees everything still queued; otherwise the
    // queued blocks stay for take().
    void close(bool discard);
    // 1 with the next block (moved into data), else 0 with everything cleared.
    int take(std::vector<std::uint8_t>& data, unsigned& capacity, unsigned& recorded);
    // As above, with the steady-clock time (microseconds) at which the block's first
    // sample was captured.
    int take(std::vector<std::uint8_t>& data, unsigned& capacity, unsigned& recorded,
             std::int64_t& capturedMicros);
    // Frees every queued block.
    void discard();
    // Blocks waiting in the queue.
    std::size_t queued() const;

    // Capture ended by itself (the sound server went away; with both sources, both
    // have gone); blocks captured before stay available to take().
    bool failed() const;
    // Loudest sample (0..32767) of each source in the blocks taken since the last
    // call (0 when none came: a source that delivers nothing is silent); -1 for a
    // source that is not recorded.
    void takePeaks(int& mic, int& desktop);
    std::string errorText() const;

    // Playback of the capture format on the default output.
    void startPlayback();
    void playBlock(std::vector<std::uint8_t> block, bool first, bool last);
    void stopPlayback();
    // Blocks whose bytes reached the output since startPlayback().
    unsigned blocksPlayed() const;

    int deviceIndex() const { return deviceIndex_; }
    const std::string& deviceName() const { return source_.description; }
    const platform::AudioFormat& format() const { return format_; }
    int channels() const { return format_.channels; }
    int bitsPerSample() const { return format_.bitsPerSample; }
    int samplesPerSecond() const { return format_.samplesPerSecond; }
    unsigned bufferSize() const { return bufferSize_; }
    bool isRecording() const;

private:
    void setVolume(int volume);
    bool micFailed() const;

    int deviceIndex_ = 0;
    platform::AudioSource source_;
    platform::AudioFormat format_;  // bitsPerSample 0: no format chosen yet
    unsigned bufferSize_ = 0;
    std::unique_ptr<CwaveQueue> queue_;
    std::unique_ptr<platform::AudioCapture> capture_;
    std::unique_ptr<waveRecorderThread> recorder_;
    std::unique_ptr<platform::AudioPlayback> playback_;
    std::unique_ptr<CWavePlayerThread> player_;
    unsigned lastPlayed_ = 0;
    std::string failedText_;  // why the last capture ended by itself
    bool recording_ = false;
    Sources sources_ = Sources::Mic;
    int desktopVolume_ = 65535;
    platform::AudioSource desktop_;  // with Both: the desktop's source
    std::unique_ptr<CSoundMixer> mixer_;
    bool draining_ = false;    // closed: nothing more comes, nothing waits
    bool micLossLogged_ = false;
    int micPeak_ = 0, desktopPeak_ = 0;  // the loudest since takePeaks()
};
