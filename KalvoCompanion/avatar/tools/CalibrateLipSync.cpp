// calibrate_lipsync: writes the int8 activation ranges of a lip-sync model into its manifest, so
// the player runs it in int8, after checking that the int8 faces stay close to fp32's.
#include "KalvoCompanion/avatar/LipSyncCalibration.h"
#include "platform/ml/ModelCalibration.h"
#include "platform/ml/ModelStore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <filesystem>

using namespace kalvo;

namespace {

// Prints to stderr and hands the exit code back, for use as "return fail(...)". Scripts can tell
// the cases apart: 64 is a usage error, 2 means the int8 quality was too low, and 1 is anything
// else that went wrong.
int fail(const QString& message, int code = 1)
{
    std::fprintf(stderr, "calibrate_lipsync: %s\n", qPrintable(message));
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Calibrates a lip-sync model for int8: runs it in fp32 over real speech windows and a companion's "
        "face crops, checks int8 against fp32 on held-out windows and, when close enough, writes the "
        "activation ranges into the model's manifest (<model>.json)."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("model"),
        QStringLiteral("The model: a path to <name>.onnx, or a name found in the model folders."));
    parser.addPositionalArgument(QStringLiteral("cache"),
        QStringLiteral("A prepared companion cache folder (its wav2lip or wav2lip_hd crops), or a crop folder."));
    const QCommandLineOption wav(QStringLiteral("wav"),
        QStringLiteral("Speech to calibrate on (WAV); espeak-ng speaks a built-in text when not given."),
        QStringLiteral("file"));
    const QCommandLineOption minPsnr(QStringLiteral("min-psnr"),
        QStringLiteral("The least int8 PSNR against fp32 (dB) for writing the ranges (default 30)."),
        QStringLiteral("dB"), QStringLiteral("30"));
    const QCommandLineOption windows(QStringLiteral("windows"),
        QStringLiteral("Speech windows to use, a quarter of them held out (default 96)."), QStringLiteral("count"),
        QStringLiteral("96"));
    const QCommandLineOption threads(QStringLiteral("threads"),
        QStringLiteral("Inference threads (default: all allotted cores)."), QStringLiteral("count"),
        QStringLiteral("0"));
    const QCommandLineOption dryRun(
        QStringLiteral("dry-run"), QStringLiteral("Report the PSNR and leave the manifest as it is."));
    parser.addOptions({ wav, minPsnr, windows, threads, dryRun });
    // Handles --help and unknown options by itself and ends the process there, so the code below
    // sees only options it knows.
    parser.process(app);
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 2)
        return fail(QStringLiteral("give the model and the cache folder (see --help)"), 64);

    bool ok = false;
    LipSyncCalibrationOptions options;
    // An option that was not given yields its default text, so defaults pass through the same
    // parsing and checks as typed values.
    options.minimumPsnr = parser.value(minPsnr).toDouble(&ok);
    // The text "nan" or "inf" parses as a valid double, and no PSNR could be compared with it
    // sensibly, hence the separate check for a finite number.
    if (!ok || !std::isfinite(options.minimumPsnr))
        return fail(QStringLiteral("--min-psnr takes a number of dB"), 64);
    options.windows = parser.value(windows).toInt(&ok);
    // With a quarter held out, 4 is the smallest count that leaves one whole window to check int8
    // against: 3 to calibrate and 1 to compare. Unparsable text fails through the flag.
    if (!ok || options.windows < 4)
        return fail(QStringLiteral("--windows takes a count of 4 or more"), 64);
    options.threads = parser.value(threads).toInt(&ok);
    // Zero is allowed and is the default, standing for all allotted cores.
    if (!ok || options.threads < 0)
        return fail(QStringLiteral("--threads takes a count"), 64);

    // A path names the model's folder and name; a bare name is looked up like the player does.
    const QString model = arguments[0];
    // Begins as an error; each branch below assigns the real result or returns.
    platform::Result<platform::ml::ModelFile> file = platform::Error {};
    if (model.endsWith(QStringLiteral(".onnx"))) {
        const QFileInfo info(model);
        if (!info.exists())
            return fail(model + QStringLiteral(": no such file"));
        // The store is rooted at the file's own folder and asked for the file's name, so both
        // kinds of argument go through resolve(). Only the last suffix is dropped:
        // "models/face.v2.onnx" is looked up as "face.v2" in the absolute path of "models".
        file = platform::ml::ModelStore({ std::filesystem::path(info.absolutePath().toStdString()) })
                   .resolve(info.completeBaseName().toStdString());
    } else {
        file = platform::ml::ModelStore::standard().resolve(model.toStdString());
    }
    if (!file)
        return fail(file.error().message);
    // A model without a manifest gets the path <name>.json beside its .onnx file. The path is
    // settled before calibrating because the refusal and dry-run messages name it as well.
    const QString manifestPath = file.value().manifestPath.empty()
        ? QString::fromStdString((file.value().onnxPath.parent_path() / (file.value().name + ".json")).string())
        : QString::fromStdString(file.value().manifestPath.string());

    auto speech = parser.isSet(wav) ? readSpeechWav(parser.value(wav)) : spokenSpeech(calibrationText());
    if (!speech)
        return fail(speech.error().message);
    const QString crops = lipSyncCropFolder(arguments[1], file.value());
    // Dividing by 16000 samples per second gives the length: 48000 samples print as 3.0 s.
    std::printf("Calibrating %s on %.1f s of speech and the crops of %s\n", file.value().displayName().c_str(),
        double(speech.value().size()) / 16000, qPrintable(crops));
    // Output to a pipe or file is buffered, so without the flush this line could stay unseen until
    // the calibration is over.
    std::fflush(stdout);

    auto result = calibrateLipSync(file.value(), crops, speech.value(), options);
    if (!result)
        return fail(result.error().message);
    // A reference into the result, which therefore has to outlive every use below.
    const auto& r = result.value();
    std::printf("Activation ranges of %zu values from %d windows over %d crops; int8 against fp32 on %d held-out "
                "windows: PSNR %.2f dB (worst window %.2f dB)\n",
        r.ranges.size(), r.calibrationWindows, r.crops, r.heldOutWindows, r.psnr, r.worstPsnr);
    // Too low a PSNR is a completed measurement, not an error, so it arrives as a good result with
    // passed unset. This comes before the dry-run test, so a dry run also exits with 2 when the
    // model misses the minimum. The path is substituted last, so a "%1" within it is not taken for
    // a placeholder.
    if (!r.passed)
        return fail(QStringLiteral("int8 PSNR %1 dB is below the %2 dB minimum: %3 is left as it was, and the model "
                                   "keeps running in fp32")
                        .arg(r.psnr, 0, 'f', 2)
                        .arg(options.minimumPsnr, 0, 'f', 2)
                        .arg(manifestPath),
            2);
    if (parser.isSet(dryRun)) {
        std::printf("Dry run: %s is left as it was\n", qPrintable(manifestPath));
        return 0;
    }
    // The first step that changes anything on disk, reached only when the check has passed and
    // this is no dry run.
    auto written = platform::ml::writeActivationRanges(manifestPath.toStdString(), r.ranges);
    if (!written)
        return fail(written.error().message);
    std::printf("Wrote the ranges into %s: the player now runs this model in int8\n", qPrintable(manifestPath));
    return 0;
}
