// Player core: video slots, view, callbacks, stream restarts, the lit box and
// the start-up common to the three players.
#include "player.h"

#include <GL/glu.h>
#include <GL/glut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Statics start zeroed, so a slot that was never opened has more_frames 0 and upload() skips it.
mpegImage MpegImg[2];
int NumImages = 0;
float lastx = 0.0f, lasty = 0.0f;
int ApplyTexture = 0;
int ImgWd = 0, ImgHt = 0;
float lightPos[4] = {4.0f, 4.0f, 4.0f, 1.0f};
float lightAmb[4] = {0.2f, 0.2f, 0.2f, 1.0f};
float lightDiff[4] = {0.8f, 0.8f, 0.8f, 1.0f};
float lightSpec[4] = {0.4f, 0.4f, 0.4f, 1.0f};
int BarrenRestartLimit = kBarrenRestarts;

static const char *player_name = "qos_player";
// Restarts of each slot since it last yielded a frame.
static int barren[2];

// Maps a slot to its entry in barren; a pointer other than &MpegImg[1] counts as slot 0.
static int slot_index(const mpegImage *slot) { return slot == &MpegImg[1] ? 1 : 0; }

[[noreturn]] static void give_up(const mpegImage *slot, int restarts) {
    fprintf(stderr, "%s: %s yields no frame after %d restarts, giving up\n", player_name,
            slot->file_name, restarts);
    exit(1);
}

// The identity projection shows the cube from -1 to 1. The box's corners lie 0.866 from the centre
// (the root of 3 x 0.25), so no rotation clips them. GL_MODELVIEW stays current for DrawBox.
void initview(int w, int h) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glRotatef(45.0f, 1.0f, 1.0f, 0.0f);
    glViewport(0, 0, w, h);
}

void reshape(int w, int h) {
    // A slot closed by a failed reopen has no size: keep the last zoom.
    static float zoom_x = 1.0f, zoom_y = 1.0f;
    const MPEGImageInfo &d = MpegImg[0].image_desc;
    // A 200-pixel window over a 400-pixel picture gives a zoom of 0.5.
    if (d.Width > 0) zoom_x = (float)w / (float)d.Width;
    if (d.Height > 0) zoom_y = (float)h / (float)d.Height;
    initview(w, h);
    glPixelZoom(zoom_x, zoom_y);
}

// DrawBox takes the pointer position itself as degrees: x = 90 is a quarter turn about the y axis.
void MouseMotion(int x, int y) {
    lastx = (float)x;
    lasty = (float)y;
    glutPostRedisplay();
}

// Alternates between rewinding and a full close and reopen. The toggle is shared by both slots, so
// the method depends on the total number of restarts, not on this slot's own.
void ImageRewind(mpegImage *slot) {
    static int toggle = 0;
    int i = slot_index(slot);
    // Checked before counting: with a limit of 10, ten barren restarts go through and the eleventh
    // call exits, reporting 10.
    if (BarrenRestartLimit > 0 && barren[i] >= BarrenRestartLimit) give_up(slot, barren[i]);
    barren[i]++;
    int n = toggle++;
    if (n % 2 == 0) {
        RewindMPEG(&slot->image_desc);
    } else {
        CloseMPEG(&slot->image_desc);
        OpenMPEG(slot->file_name, &slot->image_desc);
    }
    // Set whatever the calls above returned; a restart that failed to help shows up as the next
    // NextFrame yielding nothing.
    slot->more_frames = 1;
}

int NextFrame(mpegImage *slot, unsigned char **pixels) {
    int r = GetMPEGFrame(&slot->image_desc, pixels);
    slot->more_frames = r;
    // Only a decoded frame clears the count, so it measures restarts in a row.
    if (r != 0) barren[slot_index(slot)] = 0;
    return r;
}

void DrawFrame(const unsigned char *pixels) {
    const MPEGImageInfo &d = MpegImg[0].image_desc;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDrawPixels(d.Width, d.Height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    glutSwapBuffers();
}

// Newest frame of a slot as the box texture; restarts an exhausted stream,
// within a bound, so a stream that never yields a frame cannot hold the call.
static void upload(mpegImage *slot) {
    for (int tries = 0; slot->more_frames; tries++) {
        unsigned char *pixels = nullptr;
        if (NextFrame(slot, &pixels)) {
            const MPEGImageInfo &d = slot->image_desc;
            // The component count comes from the depth, 24 bits giving 3. GLU rescales the picture
            // where needed, so its sides need not be powers of two.
            gluBuild2DMipmaps(GL_TEXTURE_2D, d.Depth / 8, d.Width, d.Height, GL_RGB,
                              GL_UNSIGNED_BYTE, pixels);
            ApplyTexture = 1;
            glEnable(GL_TEXTURE_2D);
            return;
        }
        // This bound holds even when BarrenRestartLimit is 0, since looping here would block the
        // display callback.
        if (tries >= kBarrenRestarts) give_up(slot, tries);
        ImageRewind(slot);
    }
}

struct BoxVertex {
    float x, y, z, s, t;
};

static void face(float nx, float ny, float nz, const BoxVertex (&v)[4]) {
    glBegin(GL_POLYGON);
    glNormal3f(nx, ny, nz);
    for (const BoxVertex &p : v) {
        // glVertex3f captures the current normal and texture coordinate, so both must be set
        // before it.
        if (ApplyTexture) glTexCoord2f(p.s, p.t);
        glVertex3f(p.x, p.y, p.z);
    }
    glEnd();
}

void DrawBox(void) {
    const float X = 0.5f, Y = 0.5f, Z = 0.5f;
    glPushMatrix();
    glRotatef(lastx, 0.0f, 1.0f, 0.0f);
    glRotatef(lasty, 1.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    upload(&MpegImg[0]);
    // Corners run counter-clockwise seen from outside the box, as in every face below; the reverse
    // order would be culled as a back face.
    face(0, 0, 1, {{X, Y, Z, 0, 1}, {-X, Y, Z, 1, 1}, {-X, -Y, Z, 1, 0}, {X, -Y, Z, 0, 0}});
    face(0, 0, -1, {{X, Y, -Z, 0, 1}, {X, -Y, -Z, 0, 0}, {-X, -Y, -Z, 1, 0}, {-X, Y, -Z, 1, 1}});
    // Both slots load the same texture object, so this must wait until slot 0's faces are drawn.
    upload(&MpegImg[1]);
    face(-1, 0, 0, {{-X, Y, Z, 0, 1}, {-X, Y, -Z, 1, 1}, {-X, -Y, -Z, 1, 0}, {-X, -Y, Z, 0, 0}});
    ApplyTexture = 0;
    face(1, 0, 0, {{X, Y, Z, 0, 0}, {X, -Y, Z, 0, 0}, {X, -Y, -Z, 0, 0}, {X, Y, -Z, 0, 0}});
    face(0, 1, 0, {{-X, Y, -Z, 0, 0}, {-X, Y, Z, 0, 0}, {X, Y, Z, 0, 0}, {X, Y, -Z, 0, 0}});
    face(0, -1, 0, {{-X, -Y, -Z, 0, 0}, {X, -Y, -Z, 0, 0}, {X, -Y, Z, 0, 0}, {-X, -Y, Z, 0, 0}});

    glPopMatrix();
    glutSwapBuffers();
}

void player_args(int argc, char **argv, const char *name, int *x, int *y) {
    player_name = name;
    if (argc <= 3) {
        printf("qos_player usage: qos_player filename x_position y_position\n");
        exit(-1);
    }
    size_t len = strlen(argv[1]);
    // The array's 1024 bytes include the terminating NUL, so 1023 characters is the longest name
    // accepted.
    if (len >= sizeof MpegImg[0].file_name) {
        fprintf(stderr, "%s: file name of %zu characters is too long (at most %zu)\n", name, len,
                sizeof MpegImg[0].file_name - 1);
        exit(-1);
    }
    memcpy(MpegImg[0].file_name, argv[1], len + 1);
    *x = atoi(argv[2]);
    *y = atoi(argv[3]);
}

void player_open(bool describe) {
    mpegImage &s = MpegImg[0];
    if (!OpenMPEG(s.file_name, &s.image_desc)) {
        fprintf(stderr, "OpenMPEG on %s failed\n", s.file_name);
        exit(1);
    }
    s.more_frames = 1;
    if (describe) {
        const MPEGImageInfo &d = s.image_desc;
        fprintf(stderr, "%s: Height %d Width %d Depth %d PixelSize %d Size %d BitMapPad %d\n",
                s.file_name, d.Height, d.Width, d.Depth, d.PixelSize, d.Size, d.BitMapPad);
    }
    // The count reaching 1 makes the display callbacks draw the flat picture instead of the box.
    NumImages = NumImages + 1;
}

// Call after player_open, because the initial view takes its size from slot 0's descriptor.
void player_window(int x, int y, int side, void (*display)(void)) {
    static char word[] = "loop";
    // glutInit gets its own writable argument list, so it never parses the player's arguments.
    static char *toolkit_argv[] = {word, nullptr};
    int toolkit_argc = 1;
    glutInit(&toolkit_argc, toolkit_argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
    glutInitWindowPosition(x, y);
    ImgWd = ImgHt = side;
    glutInitWindowSize(ImgWd, ImgHt);
    glutCreateWindow("Qos Player");
    glutReshapeFunc(reshape);
    glutDisplayFunc(display);
    glutMotionFunc(MouseMotion);
    // Also the idle callback, so frames keep coming without redraw events.
    glutIdleFunc(display);

    glEnable(GL_DITHER);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glShadeModel(GL_SMOOTH);
    glEnable(GL_LIGHT0);
    // GL transforms the position by the current modelview matrix, still the identity here; after
    // initview the light would be turned with the box.
    glLightfv(GL_LIGHT0, GL_POSITION, lightPos);
    glLightfv(GL_LIGHT0, GL_AMBIENT, lightAmb);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, lightDiff);
    glLightfv(GL_LIGHT0, GL_SPECULAR, lightSpec);
    glEnable(GL_LIGHTING);
    // With an RGB texture, decal mode replaces the lit colour, so the video appears unshaded.
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, (float)GL_DECAL);

    initview(MpegImg[0].image_desc.Width, MpegImg[0].image_desc.Height);
}

void player_run(void) {
    // The loop keeps the [[noreturn]] promise even if glutMainLoop returns.
    for (;;) glutMainLoop();
}
