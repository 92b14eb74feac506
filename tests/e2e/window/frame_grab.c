/* Grabs the root window of the X display every INTERVAL ms for at most SECONDS seconds, or until
 * standard input ends, and prints one line a frame: "<ms since start> <light> <lit>", the shares
 * (0 to 1) of sampled pixels that are light (each channel above 200) and that are not black (the
 * empty screen of Xvfb). Used by the window tests to see what a start shows before the page paints.
 *
 *   qv-frame-grab <interval ms> <seconds>
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "uso: qv-frame-grab <intervallo ms> <secondi>\n");
        return 2;
    }
    int interval = atoi(argv[1]);
    double limit = atof(argv[2]) * 1000.0;
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "qv-frame-grab: nessun display\n");
        return 2;
    }
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    double start = now_ms();
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (;;) {
        double t = now_ms() - start;
        if (t > limit) break;
        XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (img) {
            long light = 0, lit = 0, n = 0;
            for (int y = 0; y < a.height; y += 4) {
                for (int x = 0; x < a.width; x += 4) {
                    unsigned long p = XGetPixel(img, x, y);
                    unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                    n++;
                    if (r > 200 && g > 200 && b > 200) light++;
                    if (r | g | b) lit++;
                }
            }
            printf("%.0f %.4f %.4f\n", t, (double)light / n, (double)lit / n);
            XDestroyImage(img);
        }
        /* Standard input closed: the test has what it needs. */
        struct pollfd in = {0, POLLIN, 0};
        if (poll(&in, 1, interval) > 0) {
            char buf[64];
            if (read(0, buf, sizeof buf) <= 0) break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
