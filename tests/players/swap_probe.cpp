// Preloaded into a player by the player tests: counts the frames a player
// shows (glutSwapBuffers calls) and can save the picture of one of them.
//   PLAYER_PROBE_DIR   directory for "swaps-<pid>" (the count, written at exit
//                      by processes that started the toolkit)
//   PLAYER_SNAPSHOT_AT n: before the n-th swap, the back buffer of the whole
//                      window is saved as "snap-<pid>.ppm" (bottom row first)
//   PLAYER_SLOW_START_MS n: the first glDrawPixels and the first swap each
//                      take n ms more, as a window's start-up can
#include <GL/gl.h>
#include <GL/glut.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

static int swaps = 0;
static bool toolkit_started = false;

static const char *probe_dir() { return getenv("PLAYER_PROBE_DIR"); }

// Sleeps PLAYER_SLOW_START_MS the first time `done` is false.
static void slow_start(bool *done) {
    if (*done) return;
    *done = true;
    if (const char *ms = getenv("PLAYER_SLOW_START_MS")) usleep((useconds_t)atoi(ms) * 1000);
}

extern "C" void glDrawPixels(GLsizei w, GLsizei h, GLenum format, GLenum type, const void *pixels) {
    static bool done = false;
    slow_start(&done);
    auto real = (void (*)(GLsizei, GLsizei, GLenum, GLenum, const void *))dlsym(RTLD_NEXT,
                                                                                  "glDrawPixels");
    real(w, h, format, type, pixels);
}

static void snapshot() {
    int w = glutGet(GLUT_WINDOW_WIDTH), h = glutGet(GLUT_WINDOW_HEIGHT);
    std::vector<unsigned char> rgb((size_t)w * h * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    char path[4096];
    snprintf(path, sizeof path, "%s/snap-%d.ppm", probe_dir(), (int)getpid());
    if (FILE *f = fopen(path, "wb")) {
        fprintf(f, "P6\n%d %d\n255\n", w, h);
        fwrite(rgb.data(), 1, rgb.size(), f);
        fclose(f);
    }
}

extern "C" void glutInit(int *argc, char **argv) {
    toolkit_started = true;
    auto real = (void (*)(int *, char **))dlsym(RTLD_NEXT, "glutInit");
    real(argc, argv);
}

extern "C" void glutSwapBuffers(void) {
    static bool done = false;
    slow_start(&done);
    swaps++;
    const char *at = getenv("PLAYER_SNAPSHOT_AT");
    if (probe_dir() && at && atoi(at) == swaps) snapshot();
    auto real = (void (*)(void))dlsym(RTLD_NEXT, "glutSwapBuffers");
    real();
}

__attribute__((destructor)) static void write_count() {
    if (!toolkit_started || !probe_dir()) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/swaps-%d", probe_dir(), (int)getpid());
    if (FILE *f = fopen(path, "w")) {
        fprintf(f, "%d\n", swaps);
        fclose(f);
    }
}
