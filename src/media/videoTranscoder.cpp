/*
 * Re-encodes one video file into an MP4 with H.264 pictures and AAC sound, or ends with a reason
 * in words when that cannot be done or would not come out smaller. A run opens the input and its
 * decoders, then the encoders and the output, and then passes each packet through decoder, scaler
 * or resampler, encoder and muxer until the input ends. Failures inside the run are thrown as Stop
 * and become the returned outcome at the outer call. The program entry turns arguments into such a
 * run and reports to its parent through lines on standard output and the exit code. Picture and
 * sound times are both measured from the input's start time, which keeps them in step.
 */
#include "media/videoTranscoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace bc::media::transcode {

namespace {

constexpr int kLongSideLimit = 1920;
// A pixel aspect ratio stretches the display width no further than this.
constexpr int kMaxDisplaySide = 1 << 16;
// The demuxers of the program's video files (mp4, mov, m4v, avi, mkv, wmv, webm): the MOV/MP4
// family, AVI, Matroska/WebM and ASF. Every other demuxer is refused before it reads a byte past the
// probe.
constexpr const char *kDemuxers = "mov,mp4,m4a,3gp,3g2,mj2,avi,matroska,webm,asf";
// The decoders admitted for those files; a track in any other coding is left out.
constexpr AVCodecID kVideoDecoders[] = {
    AV_CODEC_ID_H264,      AV_CODEC_ID_HEVC,      AV_CODEC_ID_MPEG4,     AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG1VIDEO,
    AV_CODEC_ID_H263,      AV_CODEC_ID_VP8,       AV_CODEC_ID_VP9,       AV_CODEC_ID_AV1,        AV_CODEC_ID_MJPEG,
    AV_CODEC_ID_PRORES,    AV_CODEC_ID_DVVIDEO,   AV_CODEC_ID_MSMPEG4V1, AV_CODEC_ID_MSMPEG4V2,  AV_CODEC_ID_MSMPEG4V3,
    AV_CODEC_ID_WMV1,      AV_CODEC_ID_WMV2,      AV_CODEC_ID_WMV3,      AV_CODEC_ID_VC1,        AV_CODEC_ID_THEORA,
};
// A sound track in a coding outside this list is dropped with a note, and the video goes on
// without sound.
constexpr AVCodecID kAudioDecoders[] = {
    AV_CODEC_ID_AAC,       AV_CODEC_ID_MP3,       AV_CODEC_ID_MP2,       AV_CODEC_ID_AC3,       AV_CODEC_ID_EAC3,
    AV_CODEC_ID_OPUS,      AV_CODEC_ID_VORBIS,    AV_CODEC_ID_FLAC,      AV_CODEC_ID_ALAC,      AV_CODEC_ID_PCM_S16LE,
    AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE, AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_F32LE,
    AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_PCM_ALAW,  AV_CODEC_ID_WMAV1,     AV_CODEC_ID_WMAV2,
    AV_CODEC_ID_WMAPRO,    AV_CODEC_ID_AMR_NB,    AV_CODEC_ID_AMR_WB,    AV_CODEC_ID_ADPCM_IMA_WAV, AV_CODEC_ID_ADPCM_MS,
};
// Sound the re-encode takes: rates and channel counts of real recordings, frames of sane length.
constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 192000;
constexpr int kMaxChannels = 64;
// 262144 samples, about 5.5 seconds at 48 kHz; audioFrame() drops a longer frame before any buffer
// is sized from it.
constexpr int kMaxSamplesPerFrame = 1 << 18;

// Applied to the opened decoder and again to each decoded frame, because a stream can change its
// rate or channel count on the way.
bool plausibleSound(int rate, int channels)
{
    return rate >= kMinSampleRate && rate <= kMaxSampleRate && channels > 0 && channels <= kMaxChannels;
}

// How often the frame count is reported at the least while frames come.
constexpr auto kReportEvery = std::chrono::milliseconds(250);

// Why the transcode ends without a file; the text is the reason handed back.
struct Stop {
    std::string reason;
};

// The buffer gets a generic text even for a code the library does not know, so the result is
// always usable in a reason.
std::string averror(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

template <std::size_t N> bool admitted(const AVCodecID (&list)[N], AVCodecID id)
{
    return std::find(std::begin(list), std::end(list), id) != std::end(list);
}

struct InputCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct OutputCloser {
    // Freeing the context does not close its file, so the file is closed first. pb is still null
    // when setup stopped before avio_open().
    void operator()(AVFormatContext *c) const
    {
        if (c->pb)
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct ScalerCloser {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct ResamplerCloser {
    void operator()(SwrContext *s) const { swr_free(&s); }
};
struct FifoCloser {
    void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;

FramePtr newFrame()
{
    FramePtr f(av_frame_alloc());
    if (!f)
        throw Stop{"out of memory"};
    return f;
}

PacketPtr newPacket()
{
    PacketPtr p(av_packet_alloc());
    if (!p)
        throw Stop{"out of memory"};
    return p;
}

// libx264 is preferred by name because the preset and profile set in addVideoStream() are options
// of that encoder; otherwise the library's default H.264 encoder is taken.
const AVCodec *h264Encoder()
{
    if (const AVCodec *x264 = avcodec_find_encoder_by_name("libx264"))
        return x264;
    return avcodec_find_encoder(AV_CODEC_ID_H264);
}

std::string codecName(AVCodecID id)
{
    const char *name = avcodec_get_name(id);
    return name ? name : "unknown";
}

// Quarter turns of a track's display matrix (0..3, counter-clockwise as players apply it).
int quarterTurns(const AVStream *st)
{
    // The matrix is nine 32-bit integers, so a shorter block must not be handed to the rotation
    // call, which reads it without knowing its size.
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(int32_t))
        return 0;
    const double degrees = av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    if (std::isnan(degrees))
        return 0;
    // The remainder keeps the sign in C++, hence the correction below: -90 degrees gives -1 and
    // becomes 3, 180 gives 2, and a slight tilt of 10 degrees rounds to 0.
    const long turns = std::lround(degrees / 90.0) % 4;
    return int(turns < 0 ? turns + 4 : turns);
}

// Good for one run() per object, since the timestamps, counters and contexts carry on from frame
// to frame and are not reset. The smart pointers free everything when a Stop unwinds, in reverse
// order of declaration, so the codecs go before the input and output contexts.
class Transcoder {
public:
    // The events are kept by reference and must outlive the object.
    Transcoder(const std::string &input, const std::string &output, int64_t maxBytes, const TranscodeEvents &events)
        : input_(input), output_(output), maxBytes_(maxBytes), events_(events)
    {
    }
    // The layout is a plain C structure that may own memory, so no smart pointer releases it; a
    // copied object would release it twice, which is why copying is deleted.
    ~Transcoder() { av_channel_layout_uninit(&inLayout_); }
    Transcoder(const Transcoder &) = delete;
    Transcoder &operator=(const Transcoder &) = delete;

    void run()
    {
        openInput();
        openVideoDecoder();
        openAudioDecoder();
        // Notes about dropped tracks end the run only when there is no video decoder. With a video
        // decoder present, a note about the sound is simply not used.
        if (!discarded_.empty() && !videoDec_) {
            std::string joined;
            for (const std::string &r : discarded_)
                joined += (joined.empty() ? "" : ", ") + r;
            throw Stop{"unsupported: " + joined};
        }
        if (!videoDec_)
            throw Stop{"unsupported: no usable tracks"};
        openOutput();
        pump();
        if (videoFrames_ == 0)
            throw Stop{"no output produced"};
        // The trailer writes the index, so the file still grows after the last packet; that is why
        // the size is checked once more below.
        const int err = av_write_trailer(out_.get());
        if (err < 0)
            throw Stop{"could not finish the video: " + averror(err)};
        checkSize();
        report(1.0, true);
    }

private:
    void openInput()
    {
        AVDictionary *opts = nullptr;
        // Both lists must be set before the open call, which already probes the bytes. The
        // protocol list keeps a container that refers to other resources from reaching anything
        // but files.
        av_dict_set(&opts, "format_whitelist", kDemuxers, 0);
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        AVFormatContext *raw = nullptr;
        const int err = avformat_open_input(&raw, input_.c_str(), nullptr, &opts);
        // The open call leaves the options it did not use in the dictionary, so it has to be freed
        // on success and failure alike.
        av_dict_free(&opts);
        if (err < 0) {
            // A demuxer outside the list is refused with EINVAL; bytes no demuxer knows give
            // "invalid data".
            if (err == AVERROR(EINVAL) || err == AVERROR_INVALIDDATA)
                throw Stop{"unsupported container"};
            throw Stop{"could not read the video: " + averror(err)};
        }
        // Ownership is taken only here because a failed open has already freed the context.
        in_.reset(raw);
        const int info = avformat_find_stream_info(in_.get(), nullptr);
        if (info < 0)
            throw Stop{"could not read the video: " + averror(info)};
        videoIndex_ = av_find_best_stream(in_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        // Cover art is presented as a video stream too; a file whose best video stream is such a
        // picture counts as having no video.
        if (videoIndex_ < 0 || (in_->streams[videoIndex_]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            throw Stop{"no video track"};
        // Passing the video stream makes the search prefer sound that belongs to the same
        // programme. A negative index means there is no sound, which is not an error.
        audioIndex_ = av_find_best_stream(in_.get(), AVMEDIA_TYPE_AUDIO, -1, videoIndex_, nullptr, 0);
        const AVStream *v = in_->streams[videoIndex_];
        // The container's duration is in microseconds (12500000 gives 12.5 seconds), the track's
        // in its own time base. When neither is known the value stays 0, and progress is later
        // reported as -1.
        if (in_->duration > 0)
            durationSeconds_ = double(in_->duration) / AV_TIME_BASE;
        else if (v->duration > 0)
            durationSeconds_ = double(v->duration) * av_q2d(v->time_base);
        startTime_ = in_->start_time != AV_NOPTS_VALUE ? in_->start_time : 0;
        // Sent even when the length is 0: the parent process takes this message as the sign that
        // the file has opened, and from then on watches for frames instead.
        if (events_.duration)
            events_.duration(durationSeconds_);
    }

    // A decoder for a track, or none (its reason noted) when the track's coding is not admitted.
    template <std::size_t N>
    CodecPtr openDecoder(const AVStream *st, const AVCodecID (&list)[N], const char *what)
    {
        const AVCodecID id = st->codecpar->codec_id;
        // A coding outside the list is treated like one the library has no decoder for, so both
        // give the same note.
        const AVCodec *codec = admitted(list, id) ? avcodec_find_decoder(id) : nullptr;
        if (!codec) {
            discarded_.push_back(std::string(what) + " track: cannot decode " + codecName(id));
            return {};
        }
        CodecPtr ctx(avcodec_alloc_context3(codec));
        if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) {
            discarded_.push_back(std::string(what) + " track: cannot decode " + codecName(id));
            return {};
        }
        // Tells the decoder the unit of the packet times, so that it can work out frame times
        // correctly.
        ctx->pkt_timebase = st->time_base;
        // Zero lets the library choose the number of threads.
        ctx->thread_count = 0;
        if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
            discarded_.push_back(std::string(what) + " track: cannot decode " + codecName(id));
            return {};
        }
        return ctx;
    }

    void openVideoDecoder()
    {
        const AVStream *st = in_->streams[videoIndex_];
        if (st->codecpar->width <= 0 || st->codecpar->height <= 0) {
            discarded_.push_back("video track: no picture size");
            return;
        }
        videoDec_ = openDecoder(st, kVideoDecoders, "video");
    }

    void openAudioDecoder()
    {
        if (audioIndex_ >= 0)
            audioDec_ = openDecoder(in_->streams[audioIndex_], kAudioDecoders, "audio");
        // Sound at a rate or with channels no recording has is left out, rather than resampled into
        // something enormous.
        if (audioDec_ && !plausibleSound(audioDec_->sample_rate, audioDec_->ch_layout.nb_channels)) {
            discarded_.push_back("audio track: unusable sound");
            audioDec_.reset();
        }
    }

    // Both streams have to exist before the header is written, because the header fixes the set of
    // streams. The file itself is created only after the encoders have opened, so a failure there
    // leaves no output file.
    void openOutput()
    {
        AVFormatContext *raw = nullptr;
        if (avformat_alloc_output_context2(&raw, nullptr, "mp4", output_.c_str()) < 0 || !raw)
            throw Stop{"could not start the video"};
        out_.reset(raw);
        addVideoStream();
        if (audioDec_)
            addAudioStream();
        int err = avio_open(&out_->pb, output_.c_str(), AVIO_FLAG_WRITE);
        if (err < 0)
            throw Stop{"could not write the video: " + averror(err)};
        AVDictionary *opts = nullptr;
        // Puts the index at the front of the finished file, so that playback can begin before the
        // whole file has arrived.
        av_dict_set(&opts, "movflags", "+faststart", 0);
        err = avformat_write_header(out_.get(), &opts);
        av_dict_free(&opts);
        if (err < 0)
            throw Stop{"could not write the video: " + averror(err)};
    }

    void addVideoStream()
    {
        const AVStream *in = in_->streams[videoIndex_];
        // The display size: the coded size stretched by the pixel aspect ratio, turned as shown.
        Size display{in->codecpar->width, in->codecpar->height};
        // Pixels that are not square are folded into the width: 720 x 576 with a ratio of 16:15
        // becomes 768 x 576. An unknown ratio has a zero numerator and changes nothing, and the
        // clamp keeps the result within int.
        const AVRational sar = av_guess_sample_aspect_ratio(in_.get(), const_cast<AVStream *>(in), nullptr);
        if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
            display.width = int(std::clamp(std::round(display.width * av_q2d(sar)), 1.0, double(kMaxDisplaySide)));
        const int turns = quarterTurns(in);
        const bool turned = turns % 2 == 1;
        if (turned)
            std::swap(display.width, display.height);
        // The limit is applied to the picture as shown, then the sides are swapped back. A 3840 x
        // 2160 track with a quarter turn is shown as 2160 x 3840, shrinks to 1080 x 1920 and is
        // encoded as 1920 x 1080.
        const Size shown = outputSize(display);
        // The picture is stored in the track's own orientation; the display matrix turns it.
        encodeSize_ = turned ? Size{shown.height, shown.width} : shown;

        const AVCodec *codec = h264Encoder();
        if (!codec)
            throw Stop{"platform cannot encode h264"};
        videoEnc_.reset(avcodec_alloc_context3(codec));
        if (!videoEnc_)
            throw Stop{"out of memory"};
        AVCodecContext *enc = videoEnc_.get();
        // A missing rate, or one above 1000 pictures a second, is replaced by 30.
        AVRational rate = av_guess_frame_rate(in_.get(), const_cast<AVStream *>(in), nullptr);
        if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 1000)
            rate = AVRational{30, 1};
        // Keeping the input's time base lets videoFrame() use the input's timestamps without
        // rescaling them.
        videoTimeBase_ = in->time_base.num > 0 && in->time_base.den > 0 ? in->time_base : av_inv_q(rate);
        // The length of one picture in time base units: 25 pictures a second at 1/90000 gives
        // 3600. It is at least 1, so that times filled in with it still move forward.
        frameStep_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), videoTimeBase_));
        enc->width = encodeSize_.width;
        enc->height = encodeSize_.height;
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        // The pixel ratio is already part of the encoded size; passing it on as well would stretch
        // the picture twice.
        enc->sample_aspect_ratio = AVRational{1, 1};
        enc->time_base = videoTimeBase_;
        enc->framerate = rate;
        enc->bit_rate = videoBitrate(shown);
        // Peaks may reach one and a half times the average rate, over a buffer of two seconds'
        // worth: for 1920 x 1080 that is 2488320 on average, 3732480 at the peak and a buffer of
        // 4976640 bits.
        enc->rc_max_rate = enc->bit_rate * 3 / 2;
        enc->rc_buffer_size = int(std::min<int64_t>(enc->bit_rate * 2, INT32_MAX));
        enc->thread_count = 0;
        // MP4 keeps the codec's parameters in its header rather than in the stream, and the
        // encoder must know this before it is opened.
        if (out_->oformat->flags & AVFMT_GLOBALHEADER)
            enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The results are not checked, so an encoder without these options is still used with its
        // own defaults.
        av_opt_set(enc->priv_data, "preset", "veryfast", 0);
        av_opt_set(enc->priv_data, "profile", "high", 0);
        int err = avcodec_open2(enc, codec, nullptr);
        if (err < 0)
            throw Stop{"platform cannot encode h264"};
        videoOut_ = avformat_new_stream(out_.get(), nullptr);
        if (!videoOut_ || avcodec_parameters_from_context(videoOut_->codecpar, enc) < 0)
            throw Stop{"could not start the video"};
        // This is only a wish: the muxer may choose another time base when the header is written,
        // so encode() rescales each packet to the stream's final value.
        videoOut_->time_base = enc->time_base;
        size_t size = 0;
        // The pixels are not turned, so the matrix has to travel with them; without it a turned
        // recording would play on its side.
        if (const uint8_t *matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size); matrix && turns != 0) {
            uint8_t *copy = av_stream_new_side_data(videoOut_, AV_PKT_DATA_DISPLAYMATRIX, size);
            if (copy)
                std::memcpy(copy, matrix, size);
        }
        startVideo_ = av_rescale_q(startTime_, AV_TIME_BASE_Q, videoTimeBase_);
    }

    void addAudioStream()
    {
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) {
            // Clearing the decoder is what switches sound off for the rest of the run: pump()
            // looks at this pointer before it touches any audio.
            audioDec_.reset();
            return;
        }
        audioEnc_.reset(avcodec_alloc_context3(codec));
        if (!audioEnc_)
            throw Stop{"out of memory"};
        AVCodecContext *enc = audioEnc_.get();
        // The input's rate is kept when the encoder lists it, as with 44100; otherwise, or when
        // there is no list, the sound is resampled to 48000. The list ends with a zero.
        int rate = 48000;
        for (const int *r = codec->supported_samplerates; r && *r; ++r)
            if (*r == audioDec_->sample_rate)
                rate = *r;
        enc->sample_rate = rate;
        enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        // Mono stays mono, and anything with more than two channels is mixed down to stereo.
        av_channel_layout_default(&enc->ch_layout, std::min(2, audioDec_->ch_layout.nb_channels));
        enc->bit_rate = kAudioBitrate;
        // One unit is one sample, so a sample count can serve directly as a timestamp.
        enc->time_base = AVRational{1, rate};
        if (out_->oformat->flags & AVFMT_GLOBALHEADER)
            enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(enc, codec, nullptr) < 0) {
            // Audio that cannot be encoded is left out; the picture still goes.
            audioEnc_.reset();
            audioDec_.reset();
            return;
        }
        // The stream is added only once the encoder has opened, so sound that was dropped leaves
        // no empty track in the file.
        audioOut_ = avformat_new_stream(out_.get(), nullptr);
        if (!audioOut_ || avcodec_parameters_from_context(audioOut_->codecpar, enc) < 0)
            throw Stop{"could not start the video"};
        audioOut_->time_base = enc->time_base;
        // Decoded frames and encoder frames differ in length, so samples are collected here in
        // between. The size is only a start, as the queue grows when more is written.
        fifo_.reset(av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, std::max(enc->frame_size, 1024)));
        if (!fifo_)
            throw Stop{"out of memory"};
    }

    // One packet and one frame are reused for the whole input. At the end the stages are emptied
    // in the order data passes through them, since each may still hold something the next one
    // needs.
    void pump()
    {
        PacketPtr packet = newPacket();
        FramePtr frame = newFrame();
        while (av_read_frame(in_.get(), packet.get()) >= 0) {
            if (packet->stream_index == videoIndex_)
                decode(videoDec_.get(), packet.get(), frame.get(), true);
            else if (audioDec_ && packet->stream_index == audioIndex_)
                decode(audioDec_.get(), packet.get(), frame.get(), false);
            // Needed after every read, including packets of other tracks, because the next read
            // does not release the old data.
            av_packet_unref(packet.get());
        }
        // A read error ends the input like its end does: what was decoded so far is kept.
        decode(videoDec_.get(), nullptr, frame.get(), true);
        // A null frame makes the encoder hand out the pictures it still holds and accept no more,
        // so it must come after the decoder has been emptied.
        encodeVideo(nullptr);
        if (audioDec_) {
            decode(audioDec_.get(), nullptr, frame.get(), false);
            flushAudio();
        }
    }

    // Sends one packet (none: the end) and handles every frame it gives. A damaged packet is skipped.
    void decode(AVCodecContext *dec, const AVPacket *packet, AVFrame *frame, bool video)
    {
        // For the null packet at the end the result is ignored, so the frames the decoder is still
        // holding are collected in any case.
        if (avcodec_send_packet(dec, packet) < 0 && packet)
            return;
        while (avcodec_receive_frame(dec, frame) >= 0) {
            if (video)
                videoFrame(frame);
            else
                audioFrame(frame);
            av_frame_unref(frame);
        }
    }

    void videoFrame(const AVFrame *frame)
    {
        if (frame->width <= 0 || frame->height <= 0)
            return;
        // The call either gives back the old context or frees it and makes a new one, so ownership
        // has to be released to it first. Input pictures may change size or format midway, while
        // the output size stays fixed.
        scaler_.reset(sws_getCachedContext(scaler_.release(), frame->width, frame->height, AVPixelFormat(frame->format),
                                           encodeSize_.width, encodeSize_.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                           nullptr, nullptr, nullptr));
        if (!scaler_)
            throw Stop{"unsupported: video track: cannot convert its pictures"};
        // Each picture gets a buffer of its own, because the encoder may keep a reference to it
        // after the send call returns.
        FramePtr scaled = newFrame();
        scaled->format = AV_PIX_FMT_YUV420P;
        scaled->width = encodeSize_.width;
        scaled->height = encodeSize_.height;
        if (av_frame_get_buffer(scaled.get(), 0) < 0)
            throw Stop{"out of memory"};
        sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, scaled->data, scaled->linesize);

        // Times start at 0 and rise strictly, whatever the input claims.
        int64_t ts = frame->best_effort_timestamp;
        // A frame without a time is placed one step after the previous one, or at the start when
        // it is the first.
        if (ts == AV_NOPTS_VALUE)
            ts = lastInput_ == AV_NOPTS_VALUE ? startVideo_ : lastInput_ + frameStep_;
        // The input's time is remembered before the corrections below, so a later gap is filled on
        // the input's time line and not on the adjusted one.
        lastInput_ = ts;
        int64_t pts = std::max<int64_t>(0, ts - startVideo_);
        // With a start of 0, input times 0, 40, 40, 30, 120 become 0, 40, 41, 42, 120. Equal or
        // falling times would be refused further down.
        if (lastPts_ != AV_NOPTS_VALUE && pts <= lastPts_)
            pts = lastPts_ + 1;
        lastPts_ = pts;
        scaled->pts = pts;
        ++videoFrames_;
        encodeVideo(scaled.get());

        // Progress stops at 0.99 until the trailer is written, and is -1 when the length is
        // unknown; the parent ignores the negative value but still counts the frames.
        const double seconds = double(pts) * av_q2d(videoTimeBase_);
        report(durationSeconds_ > 0 ? std::clamp(seconds / durationSeconds_, 0.0, 0.99) : -1.0, false);
    }

    void encodeVideo(const AVFrame *frame) { encode(videoEnc_.get(), videoOut_, frame); }

    // Serves pictures and sound alike; a null frame flushes the encoder. All waiting packets are
    // taken after each frame, so the encoder has room for the next one.
    void encode(AVCodecContext *enc, AVStream *st, const AVFrame *frame)
    {
        int err = avcodec_send_frame(enc, frame);
        if (err < 0 && err != AVERROR_EOF)
            throw Stop{"could not encode the video: " + averror(err)};
        PacketPtr packet = newPacket();
        while ((err = avcodec_receive_packet(enc, packet.get())) >= 0) {
            // Without a duration the last picture would fall outside the MP4's edit list.
            if (packet->duration <= 0 && enc == videoEnc_.get())
                packet->duration = frameStep_;
            av_packet_rescale_ts(packet.get(), enc->time_base, st->time_base);
            packet->stream_index = st->index;
            // The muxer may hold packets back to order the two tracks by time, and it takes over
            // the packet's data, which leaves the packet empty for the next round.
            err = av_interleaved_write_frame(out_.get(), packet.get());
            if (err < 0)
                throw Stop{"could not write the video: " + averror(err)};
            checkSize();
        }
    }

    // Stops the work as soon as the output reaches the allowed size, rather than finishing a file
    // that would be thrown away. An equal size counts as not smaller.
    void checkSize() const
    {
        if (out_->pb && avio_tell(out_->pb) >= maxBytes_)
            throw Stop{"re-encode was not smaller"};
    }

    // (Re)builds the resampler for the frame's format, rate and channels.
    void fitResampler(const AVFrame *frame)
    {
        const bool same = resampler_ && frame->format == inFormat_ && frame->sample_rate == inRate_ &&
                          av_channel_layout_compare(&frame->ch_layout, &inLayout_) == 0;
        if (same)
            return;
        // The old layout may own memory and is released before it is overwritten. A layout with no
        // named channels, or an invalid one, is replaced by the usual layout for its channel
        // count.
        av_channel_layout_uninit(&inLayout_);
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&frame->ch_layout) == 0)
            av_channel_layout_default(&inLayout_, frame->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&inLayout_, &frame->ch_layout);
        inFormat_ = frame->format;
        inRate_ = frame->sample_rate;
        SwrContext *raw = nullptr;
        AVCodecContext *enc = audioEnc_.get();
        if (swr_alloc_set_opts2(&raw, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &inLayout_,
                                AVSampleFormat(inFormat_), inRate_, 0, nullptr) < 0 ||
            swr_init(raw) < 0) {
            // With no resampler, audioFrame() skips this frame, and the next frame tries to build
            // one again.
            swr_free(&raw);
            resampler_.reset();
            return;
        }
        resampler_.reset(raw);
    }

    void audioFrame(const AVFrame *frame)
    {
        if (frame->nb_samples <= 0 || frame->nb_samples > kMaxSamplesPerFrame ||
            !plausibleSound(frame->sample_rate, frame->ch_layout.nb_channels))
            return;
        fitResampler(frame);
        if (!resampler_)
            return;
        const AVCodecContext *enc = audioEnc_.get();
        if (!audioStarted_) {
            // The first sound starts where it starts in the input, measured from the input's start.
            audioStarted_ = true;
            const AVStream *st = in_->streams[audioIndex_];
            const int64_t start = av_rescale_q(startTime_, AV_TIME_BASE_Q, st->time_base);
            // A first frame 2205 units in at 1/44100 is 50 ms late and starts at sample 2400 when
            // the output runs at 48000. After this, sound times come from counting samples, not
            // from the input's timestamps.
            if (frame->pts != AV_NOPTS_VALUE && frame->pts > start)
                audioSamples_ = av_rescale_q(frame->pts - start, st->time_base, AVRational{1, enc->sample_rate});
        }
        resample(frame->extended_data, frame->nb_samples);
        drainFifo(false);
    }

    // Called with no data and zero samples, it fetches what the resampler is still holding back.
    void resample(uint8_t **data, int samples)
    {
        const AVCodecContext *enc = audioEnc_.get();
        // An upper bound that includes samples held from earlier calls; the conversion may return
        // fewer, and only those are queued.
        const int room = swr_get_out_samples(resampler_.get(), samples);
        if (room <= 0)
            return;
        FramePtr buffer = newFrame();
        buffer->format = enc->sample_fmt;
        buffer->sample_rate = enc->sample_rate;
        buffer->nb_samples = room;
        if (av_channel_layout_copy(&buffer->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(buffer.get(), 0) < 0)
            throw Stop{"out of memory"};
        const int got = swr_convert(resampler_.get(), buffer->data, room, const_cast<const uint8_t **>(data), samples);
        if (got > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(buffer->data), got) < got)
            throw Stop{"out of memory"};
    }

    void drainFifo(bool all)
    {
        AVCodecContext *enc = audioEnc_.get();
        const int frameSize = enc->frame_size > 0 ? enc->frame_size : 1024;
        // The encoder expects full frames except for the last one. With 2500 samples queued and
        // frames of 1024, two frames go out and 452 samples wait; with all set, they go out as a
        // short third frame.
        while (av_audio_fifo_size(fifo_.get()) >= frameSize || (all && av_audio_fifo_size(fifo_.get()) > 0)) {
            const int n = std::min(frameSize, av_audio_fifo_size(fifo_.get()));
            FramePtr out = newFrame();
            out->format = enc->sample_fmt;
            out->sample_rate = enc->sample_rate;
            out->nb_samples = n;
            if (av_channel_layout_copy(&out->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(out.get(), 0) < 0)
                throw Stop{"out of memory"};
            if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(out->data), n) < n)
                throw Stop{"could not encode the sound"};
            out->pts = audioSamples_;
            audioSamples_ += n;
            encode(enc, audioOut_, out.get());
        }
    }

    void flushAudio()
    {
        // The order matters: the resampler's remainder goes into the queue, the queue into the
        // encoder, and only then is the encoder flushed. No resampler exists when no sound frame
        // was usable.
        if (resampler_)
            resample(nullptr, 0);
        drainFifo(true);
        encode(audioEnc_.get(), audioOut_, nullptr);
    }

    void report(double progress, bool last)
    {
        if (!events_.frames)
            return;
        const auto now = std::chrono::steady_clock::now();
        // A message goes out when progress has grown by a hundredth, when the interval has passed,
        // or at the end. With an unknown length progress stays at -1, so only the interval counts.
        const bool moved = progress >= reported_ + 0.01;
        if (!last && !moved && now - reportedAt_ < kReportEvery)
            return;
        reportedAt_ = now;
        if (progress > reported_)
            reported_ = progress;
        events_.frames(videoFrames_, progress);
    }

    std::string input_;
    std::string output_;
    int64_t maxBytes_;
    const TranscodeEvents &events_;

    std::unique_ptr<AVFormatContext, InputCloser> in_;
    std::unique_ptr<AVFormatContext, OutputCloser> out_;
    int videoIndex_ = -1;
    int audioIndex_ = -1;
    // Why tracks were left out, in the words used for the final reason.
    std::vector<std::string> discarded_;
    double durationSeconds_ = 0;
    // In microseconds, the library's common unit; picture and sound each convert it to their own
    // time base.
    int64_t startTime_ = 0;

    CodecPtr videoDec_;
    CodecPtr videoEnc_;
    // Owned by the output context, like audioOut_, and valid only as long as that lives.
    AVStream *videoOut_ = nullptr;
    std::unique_ptr<SwsContext, ScalerCloser> scaler_;
    Size encodeSize_;
    AVRational videoTimeBase_{1, 30};
    int64_t frameStep_ = 1;
    int64_t startVideo_ = 0;
    // The last time as the input gave it, whereas lastPts_ is the last time handed to the encoder.
    int64_t lastInput_ = AV_NOPTS_VALUE;
    int64_t lastPts_ = AV_NOPTS_VALUE;
    int64_t videoFrames_ = 0;

    CodecPtr audioDec_;
    CodecPtr audioEnc_;
    AVStream *audioOut_ = nullptr;
    std::unique_ptr<SwrContext, ResamplerCloser> resampler_;
    std::unique_ptr<AVAudioFifo, FifoCloser> fifo_;
    AVChannelLayout inLayout_{};
    int inFormat_ = -1;
    int inRate_ = 0;
    bool audioStarted_ = false;
    // The timestamp of the next sound frame, counted in samples at the output rate.
    int64_t audioSamples_ = 0;

    double reported_ = -1.0;
    std::chrono::steady_clock::time_point reportedAt_{};
};

} // namespace

// Shrinks the longer side to 1920 but never enlarges, and rounds both sides to even numbers, which
// 4:2:0 pictures need: 4032 x 3024 becomes 1920 x 1440, and 641 x 361 becomes 642 x 362.
Size outputSize(Size display)
{
    const int longSide = std::max(display.width, display.height);
    const double scale = longSide <= kLongSideLimit ? 1.0 : double(kLongSideLimit) / double(longSide);
    auto side = [scale](int v) { return std::max(2, int(std::lround(double(v) * scale / 2.0)) * 2); };
    return {side(display.width), side(display.height)};
}

// 1.2 bits a second for each pixel of the picture, held between 800000 and 4000000: 1280 x 720
// gives 1105920, while 640 x 480 would give 368640 and is raised to 800000.
int64_t videoBitrate(Size output)
{
    const double bits = std::round(double(output.width) * double(output.height) * 1.2);
    return std::clamp<int64_t>(int64_t(bits), 800000, 4000000);
}

// Opens the encoder for real, because one that is built into the library can still fail to start
// on a given machine.
bool canEncodeH264()
{
    const AVCodec *codec = h264Encoder();
    if (!codec)
        return false;
    CodecPtr enc(avcodec_alloc_context3(codec));
    if (!enc)
        return false;
    enc->width = 1920;
    enc->height = 1080;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{1, 30};
    enc->framerate = AVRational{30, 1};
    enc->bit_rate = videoBitrate({1920, 1080});
    return avcodec_open2(enc.get(), codec, nullptr) >= 0;
}

// The transcoder is destroyed, and its files closed, before the outcome is returned. A failed run
// can leave a partial output file behind, so callers must go by the written flag and not by the
// file's existence.
TranscodeOutcome transcodeToMp4(const std::string &input, const std::string &output, int64_t maxOutputBytes,
                                const TranscodeEvents &events)
{
    try {
        Transcoder(input, output, maxOutputBytes, events).run();
        return {true, {}};
    } catch (const Stop &stop) {
        return {false, stop.reason};
    }
}

int runTranscodeProgram(int argc, char **argv)
{
    av_log_set_level(AV_LOG_QUIET);
    // Past the file size limit a write fails instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc == 2 && std::string_view(argv[1]) == "--probe")
        return canEncodeH264() ? kTranscodeWritten : kProbeCannotEncode;
    if (argc != 4)
        return kTranscodeUsage;
    char *end = nullptr;
    const long long maxBytes = std::strtoll(argv[3], &end, 10);
    // Trailing characters, an empty argument, zero and negative numbers are all refused, so "12x"
    // gives the usage code.
    if (!end || *end || maxBytes <= 0)
        return kTranscodeUsage;
    TranscodeEvents events;
    events.duration = [](double seconds) {
        std::printf("duration %.3f\n", seconds);
        // Output to a pipe is held back until its buffer fills; without the flush the parent would
        // see no lines in time and stop the run.
        std::fflush(stdout);
    };
    events.frames = [](int64_t frames, double progress) {
        std::printf("frames %lld %.4f\n", static_cast<long long>(frames), progress);
        std::fflush(stdout);
    };
    const TranscodeOutcome outcome = transcodeToMp4(argv[1], argv[2], maxBytes, events);
    if (outcome.written)
        return kTranscodeWritten;
    // The parent cuts the first seven characters, the word and its space, from this line and uses
    // the rest as the reason, so the prefix must stay as it is.
    std::printf("reason %s\n", outcome.reason.c_str());
    std::fflush(stdout);
    return kTranscodeNotWritten;
}

} // namespace bc::media::transcode
