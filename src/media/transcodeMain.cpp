// bramblecrest-transcode: re-encodes one video file for the program, which starts it with the input
// and output paths, bounds its memory, time and file size, and kills it when they run out. Nothing
// else of the program runs here.
#include "media/videoTranscoder.h"

int main(int argc, char **argv)
{
    return bc::media::transcode::runTranscodeProgram(argc, argv);
}
