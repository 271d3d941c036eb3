// Video clips made at test time with FFmpeg's libraries, and a look at what a clip holds. Pictures are
// a moving gradient with a measure of noise (more noise, bigger file); sound is a tone.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace bc::test {

// Encodes synthetic pictures and a tone into a real container file, and reads such files back. A
// spec goes through makeClip into writeClip, which sets up one encoder per track, writes the
// header, passes each frame through drain to the muxer, flushes the encoders and writes the
// trailer; the file's bytes are then returned. inspectClip goes the other way, from bytes through
// a temporary file to a ClipInfo, without decoding. FFmpeg errors while writing are thrown as
// exceptions, while a clip that cannot be read gives an empty container.
struct ClipSpec {
    // FFmpeg's short name for the output format. It has to be given, since makeClip's file name
    // has no extension to guess from.
    const char *muxer = "mp4";
    AVCodecID video = AV_CODEC_ID_MPEG4; // AV_CODEC_ID_NONE: no picture track
    int width = 320;
    int height = 240;
    int frames = 3;
    int fps = 25;
    int quantiser = 2;           // MPEG-4 quantiser, 2 (big) .. 31 (small)
    // Takes precedence over the quantiser, which is then ignored.
    int64_t bitRate = 0;         // above 0: a bit rate instead of the quantiser
    int noise = 48;              // amplitude of the noise on the pictures
    AVRational aspect{0, 1};     // pixel aspect ratio; 0/1 for square
    int rotation = 0;            // degrees the display matrix turns the picture
    bool sound = true;
};

// The container is the demuxer's name, which can be a list such as "mov,mp4,m4a,...", so test it
// with contains rather than for equality.
struct ClipInfo {
    QString container;
    QString videoCodec;
    QString audioCodec;
    int width = 0; // as coded
    int height = 0;
    int rotation = 0; // degrees of the display matrix, as players turn it
    int64_t videoBitRate = 0;
    int videoPackets = 0;
};

namespace detail {

// FFmpeg reports failure as a negative number; zero and positive results pass.
inline void check(int err, const char *what)
{
    if (err < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(err, text, sizeof text);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

// Owns the codec context, which is freed even when an exception leaves writeClip. The stream
// belongs to the format context and must not be freed here.
struct Encoder {
    AVCodecContext *ctx = nullptr;
    AVStream *stream = nullptr;
    ~Encoder() { avcodec_free_context(&ctx); }
};

// Sends one frame and writes out whatever packets are ready, possibly none, since an encoder may
// hold frames back. A null frame flushes it: the packets still held come out and no further frame
// may follow.
inline void drain(AVFormatContext *out, Encoder &e, const AVFrame *frame)
{
    check(avcodec_send_frame(e.ctx, frame), "send frame");
    AVPacket *pkt = av_packet_alloc();
    while (avcodec_receive_packet(e.ctx, pkt) >= 0) {
        // Without a duration the last picture falls outside the MP4's edit list.
        if (pkt->duration <= 0 && e.ctx->codec_type == AVMEDIA_TYPE_VIDEO)
            pkt->duration = 1;
        // Packets count in the encoder's time base, while the muxer may have chosen another for
        // the stream when the header was written. From 1/25 to 1/12800, for example, time 1
        // becomes 512. The duration is converted too, so it has to be set before this.
        av_packet_rescale_ts(pkt, e.ctx->time_base, e.stream->time_base);
        pkt->stream_index = e.stream->index;
        // Takes over the packet's data and leaves the packet blank, so the loop can use it again.
        check(av_interleaved_write_frame(out, pkt), "write");
    }
    av_packet_free(&pkt);
}

// A linear congruential generator that relies on unsigned wrap-around. The top 8 bits are returned
// because the low bits of such a generator repeat after short periods. The result lies in 0 to
// 255.
inline quint32 nextNoise(quint32 &state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 24;
}

} // namespace detail

// Writes a clip to path.
inline void writeClip(const ClipSpec &spec, const QString &path)
{
    using namespace detail;
    // Applies to the whole process, not only to this clip.
    av_log_set_level(AV_LOG_ERROR);
    const QByteArray file = QFile::encodeName(path);
    AVFormatContext *out = nullptr;
    check(avformat_alloc_output_context2(&out, nullptr, spec.muxer, file.constData()), "muxer");
    Encoder video, audio;
    if (spec.video != AV_CODEC_ID_NONE) {
        const AVCodec *codec = spec.video == AV_CODEC_ID_H264 ? avcodec_find_encoder_by_name("libx264")
                                                              : avcodec_find_encoder(spec.video);
        if (!codec)
            throw std::runtime_error("no encoder");
        video.ctx = avcodec_alloc_context3(codec);
        video.ctx->width = spec.width;
        video.ctx->height = spec.height;
        // The fill loops below write three 8-bit planes with the colour planes at half size, so
        // the pixel format has to be 4:2:0 planar.
        video.ctx->pix_fmt = spec.video == AV_CODEC_ID_FFV1 ? AV_PIX_FMT_YUV420P : codec->pix_fmts[0];
        // One tick per picture, so a frame's index can serve as its timestamp.
        video.ctx->time_base = AVRational{1, spec.fps};
        video.ctx->framerate = AVRational{spec.fps, 1};
        video.ctx->gop_size = 12;
        if (spec.aspect.num > 0)
            video.ctx->sample_aspect_ratio = spec.aspect;
        if (spec.bitRate > 0) {
            video.ctx->bit_rate = spec.bitRate;
        } else if (spec.video == AV_CODEC_ID_MPEG4) {
            // Switches MPEG-4 to a fixed quantiser. FFmpeg expects it in lambda units, hence the
            // factor. The same value is copied to each frame further down.
            video.ctx->flags |= AV_CODEC_FLAG_QSCALE;
            video.ctx->global_quality = FF_QP2LAMBDA * spec.quantiser;
        }
        if (spec.video == AV_CODEC_ID_H264)
            av_opt_set(video.ctx->priv_data, "preset", "ultrafast", 0);
        // Containers such as MP4 keep the codec headers in the file header instead of the stream.
        // The encoder has to know this before it is opened.
        if (out->oformat->flags & AVFMT_GLOBALHEADER)
            video.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(video.ctx, codec, nullptr), "open video encoder");
        video.stream = avformat_new_stream(out, nullptr);
        // Copied after opening, because only then does the context hold the codec headers that the
        // muxer needs.
        check(avcodec_parameters_from_context(video.stream->codecpar, video.ctx), "video parameters");
        video.stream->time_base = video.ctx->time_base;
        video.stream->sample_aspect_ratio = video.ctx->sample_aspect_ratio;
        if (spec.rotation != 0) {
            // The stream owns this memory: a 3 × 3 matrix of 32-bit integers.
            auto *matrix = reinterpret_cast<int32_t *>(
                av_stream_new_side_data(video.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            av_display_rotation_set(matrix, -double(spec.rotation));
        }
    }
    if (spec.sound) {
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        audio.ctx = avcodec_alloc_context3(codec);
        audio.ctx->sample_rate = 44100;
        // The samples are planar floats, so each channel has a buffer of its own in the fill loop
        // below.
        audio.ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&audio.ctx->ch_layout, 2);
        audio.ctx->bit_rate = 96000;
        audio.ctx->time_base = AVRational{1, 44100};
        if (out->oformat->flags & AVFMT_GLOBALHEADER)
            audio.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(audio.ctx, codec, nullptr), "open audio encoder");
        audio.stream = avformat_new_stream(out, nullptr);
        check(avcodec_parameters_from_context(audio.stream->codecpar, audio.ctx), "audio parameters");
        audio.stream->time_base = audio.ctx->time_base;
    }
    check(avio_open(&out->pb, file.constData(), AVIO_FLAG_WRITE), "open file");
    // All streams must exist by now. This call may also change their time bases, which drain
    // allows for.
    check(avformat_write_header(out, nullptr), "header");

    AVFrame *frame = av_frame_alloc();
    // The fixed start makes the same spec give the same noise on each run. The state carries on
    // from frame to frame, so no two pictures repeat the pattern.
    quint32 noise = 12345;
    // Length in hundredths of a second, rounded down plus one: 3 frames at 25 fps give 13.
    const int seconds100 = spec.frames * 100 / spec.fps + 1;
    int64_t samples = 0;
    for (int i = 0; video.ctx && i < spec.frames; ++i) {
        // The encoder may still refer to the previous picture, so each round drops its buffer and
        // takes a new one instead of overwriting it.
        av_frame_unref(frame);
        frame->format = video.ctx->pix_fmt;
        frame->width = spec.width;
        frame->height = spec.height;
        check(av_frame_get_buffer(frame, 0), "frame");
        for (int y = 0; y < spec.height; ++y)
            for (int x = 0; x < spec.width; ++x) {
                // An amplitude of 48 gives -48 to 47. Zero is handled apart, as the modulo would
                // divide by it.
                const int n = spec.noise > 0 ? int(nextNoise(noise) % unsigned(2 * spec.noise)) - spec.noise : 0;
                // Rows are linesize apart, which can exceed the width because of padding. The
                // gradient shifts by 3 pixels per picture, and the clamp keeps noise from wrapping
                // round.
                frame->data[0][y * frame->linesize[0] + x] = uint8_t(std::clamp(((x + 3 * i) * 255 / spec.width + n), 0, 255));
            }
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < spec.height / 2; ++y)
                for (int x = 0; x < spec.width / 2; ++x)
                    frame->data[p][y * frame->linesize[p] + x] = uint8_t(p == 1 ? y * 255 / (spec.height / 2 + 1) : 128);
        frame->pts = i;
        frame->quality = video.ctx->global_quality;
        drain(out, video, frame);
    }
    if (video.ctx)
        drain(out, video, nullptr);
    // Sound for as long as the pictures last (or a second without pictures).
    while (audio.ctx && samples < int64_t(seconds100) * 441) {
        av_frame_unref(frame);
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = 44100;
        frame->nb_samples = audio.ctx->frame_size;
        check(av_channel_layout_copy(&frame->ch_layout, &audio.ctx->ch_layout), "layout");
        check(av_frame_get_buffer(frame, 0), "sound frame");
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < frame->nb_samples; ++s)
                reinterpret_cast<float *>(frame->data[c])[s] = 0.3f * float(std::sin(double(samples + s) * 0.0627));
        // The time base is 1/44100, so the timestamp is the number of samples already sent. The
        // tone's phase uses the same count and runs on without a jump between frames.
        frame->pts = samples;
        samples += frame->nb_samples;
        drain(out, audio, frame);
    }
    if (audio.ctx)
        drain(out, audio, nullptr);
    av_frame_free(&frame);
    // Has to follow both flushes, since it completes the file, for MP4 with the index. The file is
    // closed next, because freeing the format context does not close it.
    check(av_write_trailer(out), "trailer");
    avio_closep(&out->pb);
    avformat_free_context(out);
}

// A file that does not open gives an empty array, so callers should check for that.
inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The bytes of a clip.
inline QByteArray makeClip(const ClipSpec &spec)
{
    // The folder is deleted on return, after the bytes have been read into memory.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip"));
    writeClip(spec, path);
    return readAll(path);
}

// What a clip holds; empty container when it does not open.
inline ClipInfo inspectClip(const QByteArray &bytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip"));
    {
        // The inner block closes the file, so all bytes are on disk before FFmpeg opens it.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
    }
    ClipInfo info;
    AVFormatContext *in = nullptr;
    // On failure this call frees the context itself, so there is nothing to close.
    if (avformat_open_input(&in, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return {};
    if (avformat_find_stream_info(in, nullptr) >= 0) {
        info.container = QString::fromLatin1(in->iformat->name);
        // A missing track gives a negative index. The fields for it then keep their defaults, and
        // no packet matches it in the count below.
        const int v = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int a = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (v >= 0) {
            const AVCodecParameters *p = in->streams[v]->codecpar;
            info.videoCodec = QString::fromLatin1(avcodec_get_name(p->codec_id));
            info.width = p->width;
            info.height = p->height;
            info.videoBitRate = p->bit_rate;
            size_t size = 0;
            if (const uint8_t *m = av_stream_get_side_data(in->streams[v], AV_PKT_DATA_DISPLAYMATRIX, &size))
                info.rotation = (int(std::lround(-av_display_rotation_get(reinterpret_cast<const int32_t *>(m)))) + 360) % 360;
        }
        if (a >= 0)
            info.audioCodec = QString::fromLatin1(avcodec_get_name(in->streams[a]->codecpar->codec_id));
        AVPacket *pkt = av_packet_alloc();
        // Counts packets without decoding; in these clips one video packet holds one picture.
        while (av_read_frame(in, pkt) >= 0) {
            if (pkt->stream_index == v)
                ++info.videoPackets;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&in);
    return info;
}

} // namespace bc::test
