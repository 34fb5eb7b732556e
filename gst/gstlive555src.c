/* live555src: an RTSP client source behind one always-present "src" pad.
 *
 * Layout: [ rtspsrc ] -> [ depayloader ] -> ghost "src". The inner rtspsrc is
 * created on NULL->READY and removed on READY->NULL; the depayloader is
 * created when rtspsrc exposes the video stream (its encoding name picks
 * rtph264depay, rtph265depay or rtpjpegdepay), and the ghost pad is pointed
 * at it then. Everything inside can be torn down and rebuilt with
 * live555_src_teardown_inner() / live555_src_build_inner() while the ghost
 * pad, and with it the downstream link, stays.
 *
 * Reconnection: from READY->PAUSED to PAUSED->READY a watch follows the
 * connection (connecting, streaming, lost, retrying): a timer on a thread
 * shared by all elements, with its blocking work on GStreamer's thread pool.
 * A connection is lost when rtspsrc posts an error, the server ends its
 * stream, or no data arrives for "timeout" ms ("connect-timeout" while
 * connecting). With "reconnect" set the watch then rebuilds the inside after
 * a jittered exponential back-off; the errors and the server's end-of-stream
 * are kept from downstream, and every connection starts at a key frame. Each
 * state change is logged and posted as a "live555src-state" element message.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <gio/gio.h>
#include <gst/rtp/gstrtppayloads.h>
#include <gst/rtsp/gstrtspurl.h>
#include <gst/sdp/gstsdpmessage.h>
#include <stdlib.h>
#include <string.h>

#include "gstlive555src.h"
#include "live555keygate.h"

GST_DEBUG_CATEGORY_STATIC(gst_live555_src_debug);
#define GST_CAT_DEFAULT gst_live555_src_debug

#ifndef QO_VERSION
#error "QO_VERSION (the project's version) must be defined by the build"
#endif

/* Seconds from the NTP epoch (1900) to the unix epoch (1970). */
#define NTP_TO_UNIX_OFFSET (G_GUINT64_CONSTANT(2208988800) * GST_SECOND)

#define DEFAULT_LOCATION NULL
#define DEFAULT_MAX_BYTES (512 * 1024)
#define DEFAULT_PROTOCOLS 7
#define PROTOCOLS_MASK 7
#define DEFAULT_RECONNECT TRUE
#define DEFAULT_TIMEOUT_MS 2000
#define DEFAULT_CONNECT_TIMEOUT_MS 5000
#define DEFAULT_RETRY_DELAY_MIN_MS 100
#define DEFAULT_RETRY_DELAY_MAX_MS 2000
#define DEFAULT_RECOVER_AT_KEY TRUE
/* How long the RTSP connection may stay silent before rtspsrc gives up. */
#define TCP_TIMEOUT_US (G_GUINT64_CONSTANT(5) * G_USEC_PER_SEC)
/* Upper bound for the TEARDOWN exchange when stopping. */
#define TEARDOWN_TIMEOUT_NS (100 * GST_MSECOND)
/* How often the watch looks again while it cannot act yet (a push still
 * inside downstream, the state lock taken by a state change). */
#define WATCH_RECHECK_US (10 * G_TIME_SPAN_MILLISECOND)

#define STATE_MESSAGE_NAME "live555src-state"

enum {
  PROP_0,
  PROP_LOCATION,
  PROP_MAX_BYTES,
  PROP_PROTOCOLS,
  PROP_EOS,
  PROP_RECONNECT,
  PROP_TIMEOUT,
  PROP_CONNECT_TIMEOUT,
  PROP_RETRY_DELAY_MIN,
  PROP_RETRY_DELAY_MAX,
  PROP_RECOVER_AT_KEY,
  PROP_GAPS,
};

/* The connection as the watch follows it. */
typedef enum {
  CONN_IDLE,       /* not started (below PAUSED) */
  CONN_CONNECTING, /* inside built, no data yet */
  CONN_STREAMING,  /* data arrives */
  CONN_LOST,       /* given up on; the inside is still there */
  CONN_RETRYING,   /* inside removed, waiting for the next attempt */
} Live555ConnState;

static const gchar* const conn_state_names[] = {"idle", "connecting", "streaming", "lost",
                                                "retrying"};

/* Why a connection was lost; the nicks are the "reason-code" field of the
 * state messages (see gstlive555src.h). */
typedef enum {
  REASON_NONE,
  REASON_REFUSED,
  REASON_HOST_NOT_FOUND,
  REASON_UNAUTHORIZED,
  REASON_NOT_FOUND,
  REASON_UNSUPPORTED_TRANSPORT,
  REASON_NO_VIDEO,
  REASON_NO_DATA,
  REASON_ENDED,
  REASON_ERROR,
} Live555Reason;

static const gchar* const reason_nicks[] = {
    NULL,       "refused", "host-not-found", "unauthorized", "not-found", "unsupported-transport",
    "no-video", "no-data", "ended",          "error"};

/* Refusals that the next attempt will meet again: retried at the longest
 * delay only, so that a wrong password or path does not hammer the server. */
static gboolean live555_src_reason_is_permanent(Live555Reason reason) {
  return reason == REASON_UNAUTHORIZED || reason == REASON_NOT_FOUND ||
         reason == REASON_UNSUPPORTED_TRANSPORT || reason == REASON_NO_VIDEO;
}

struct _GstLive555Src {
  GstBin parent;

  GstPad* srcpad; /* ghost pad, lives as long as the element */
  GstCaps* unix_ts_caps;

  GMutex lock; /* guards everything below except the atomics */
  gchar* location;
  gint max_bytes;
  gint protocols;
  gboolean reconnect;
  gboolean recover_at_key; /* after lost packets, wait for a key frame */
  guint timeout_ms;
  guint connect_timeout_ms;
  guint retry_delay_min_ms;
  guint retry_delay_max_ms;
  GstElement* rtspsrc; /* owned by the bin */
  GstElement* depay;   /* owned by the bin */
  gint video_stream;   /* index of the selected stream, -1 = none yet */
  gboolean shutting_down;
  gboolean need_keyframe;      /* nothing passes before this connection's first key frame */
  Live555Codec codec;          /* of the current depayloader */
  GByteArray* pending_headers; /* parameter sets seen while waiting for it */
  guint64 gaps;                /* data lost inside a connection, since creation */

  /* Connection state, followed by the watch (all under lock). */
  GCond watch_cond;            /* a timer callback or an action ended */
  GMainContext* watch_context; /* the shared watch thread's, while running */
  GSource* watch_source;       /* this element's timer on it */
  gboolean watch_quit;
  gboolean watch_playing;     /* timers run only in PLAYING */
  gboolean watch_dispatching; /* the timer callback runs right now */
  gboolean watch_busy;        /* an action runs on GStreamer's thread pool */
  Live555ConnState conn;   /* also read atomically by the data path */
  guint attempt;           /* reconnection attempts since the last data */
  gint64 attempt_start;    /* monotonic us: current attempt began */
  gint64 last_data;        /* monotonic us: data from the server last seen */
  gint64 retry_at;         /* monotonic us: next attempt */
  GQueue pending_messages; /* GstStructure*, posted by the timer callback */
  Live555Reason reason;    /* of the last loss */
  gchar* reason_text;
  GCancellable* lookup; /* host look-up that explains a failed connect */
  GRand* rand;          /* back-off jitter; actions only (one at a time) */

  gint inflight; /* atomic: buffers being pushed downstream right now */

  GMutex eos_lock;    /* serialises pushing our own end-of-stream */
  gint eos_requested; /* atomic */
  gint eos_pushed;    /* atomic */
  gint playing;       /* atomic: the element is in PLAYING */
};

struct _GstLive555SrcClass {
  GstBinClass parent_class;
};

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264; video/x-h265; image/jpeg"));

/* Set when this copy of the code registered the type: the plugin module and
 * libqosdkmm each carry one, and a process may have loaded the other. */
static gboolean live555_src_type_is_ours = FALSE;

#define parent_class gst_live555_src_parent_class
G_DEFINE_TYPE_WITH_CODE(GstLive555Src, gst_live555_src, GST_TYPE_BIN,
                        live555_src_type_is_ours = TRUE;
                        GST_DEBUG_CATEGORY_INIT(gst_live555_src_debug, "live555src", 0,
                                                "RTSP video source"));
GST_ELEMENT_REGISTER_DEFINE(live555src, "live555src", GST_RANK_NONE, GST_TYPE_LIVE555_SRC);

/* ------------------------------------------------------------------------ */
/* Shared watch thread                                                      */

/* The timers of every running element (data time-outs, retry delays,
 * rechecks) are sources on one main context, run by one thread named
 * "live555src" that exists while any element is in PAUSED or PLAYING and is
 * joined when the last one leaves. Nothing blocks there: pushing
 * end-of-stream and tearing down or building the inside go to GStreamer's
 * shared pool (gst_element_call_async). */
typedef struct {
  GMainContext* context;
  gint quit; /* atomic */
} Live555WatchLoop;

static GMutex watch_users_lock;
static guint watch_users;           /* elements between READY->PAUSED and PAUSED->READY */
static Live555WatchLoop* watch_loop; /* owned by watch_thread */
static GThread* watch_thread;

static gpointer live555_watch_run(gpointer data) {
  Live555WatchLoop* loop = data;
  while (!g_atomic_int_get(&loop->quit)) g_main_context_iteration(loop->context, TRUE);
  g_main_context_unref(loop->context);
  g_free(loop);
  return NULL;
}

/* Returns a reference to the shared context, starting its thread for the
 * first user. */
static GMainContext* live555_watch_acquire(void) {
  GMainContext* context;
  g_mutex_lock(&watch_users_lock);
  if (watch_users++ == 0) {
    watch_loop = g_new0(Live555WatchLoop, 1);
    watch_loop->context = g_main_context_new();
    watch_thread = g_thread_new("live555src", live555_watch_run, watch_loop);
  }
  context = g_main_context_ref(watch_loop->context);
  g_mutex_unlock(&watch_users_lock);
  return context;
}

/* Drops the reference; the last user ends and joins the thread (or, when
 * called on that thread itself, lets it end on its own). */
static void live555_watch_release(GMainContext* context) {
  g_mutex_lock(&watch_users_lock);
  if (--watch_users == 0) {
    g_atomic_int_set(&watch_loop->quit, 1);
    g_main_context_wakeup(context);
    if (g_main_context_is_owner(context))
      g_thread_unref(watch_thread);
    else
      g_thread_join(watch_thread);
    watch_thread = NULL;
    watch_loop = NULL;
  }
  g_mutex_unlock(&watch_users_lock);
  g_main_context_unref(context);
}

/* Runs the element's timer callback at `when` (monotonic us; 0: now, -1:
 * not until asked again). Call with lock. */
static void live555_src_watch_at_locked(GstLive555Src* self, gint64 when) {
  if (self->watch_source) g_source_set_ready_time(self->watch_source, when);
}

/* ------------------------------------------------------------------------ */
/* Connection state                                                         */

/* Records a state change: logged now, posted by the timer callback (in
 * order, and never from a thread that holds locks of its own). Call with
 * lock. */
static void live555_src_set_conn_locked(GstLive555Src* self, Live555ConnState conn,
                                        guint delay_ms) {
  GstStructure* s;
  /* A loss and the retries after it say why. */
  const gchar* reason = (conn == CONN_LOST || conn == CONN_RETRYING) && self->reason != REASON_NONE
                            ? self->reason_text
                            : NULL;

  g_atomic_int_set((gint*)&self->conn, conn);
  s = gst_structure_new(STATE_MESSAGE_NAME, "state", G_TYPE_STRING, conn_state_names[conn],
                        "attempt", G_TYPE_UINT, self->attempt, NULL);
  if (reason)
    gst_structure_set(s, "reason", G_TYPE_STRING, reason, "reason-code", G_TYPE_STRING,
                      reason_nicks[self->reason], NULL);
  if (conn == CONN_RETRYING) gst_structure_set(s, "delay-ms", G_TYPE_UINT, delay_ms, NULL);
  if (conn == CONN_LOST) {
    GST_WARNING_OBJECT(self, "connection lost (attempt %u): %s", self->attempt,
                       GST_STR_NULL(reason));
  } else {
    GST_INFO_OBJECT(self, "connection %s (attempt %u)%s%s", conn_state_names[conn], self->attempt,
                    reason ? ": " : "", reason ? reason : "");
  }
  g_queue_push_tail(&self->pending_messages, s);
  live555_src_watch_at_locked(self, 0);
}

/* The connection counts as lost (once per connection). Call with lock. */
static void live555_src_lose_locked(GstLive555Src* self, Live555Reason reason, const gchar* text) {
  if (self->conn != CONN_CONNECTING && self->conn != CONN_STREAMING) return;
  self->reason = reason;
  g_free(self->reason_text);
  self->reason_text = g_strdup(text);
  live555_src_set_conn_locked(self, CONN_LOST, 0);
}

static gboolean live555_src_is_dropping(GstLive555Src* self) {
  gint conn = g_atomic_int_get((gint*)&self->conn);
  return conn == CONN_LOST || conn == CONN_RETRYING;
}

/* ------------------------------------------------------------------------ */
/* End of stream                                                            */

/* Sends end-of-stream out of the ghost pad now, from the calling thread,
 * whether or not a server stream was ever set up. Deferred until PLAYING
 * (change_state calls again then): below PAUSED the pads are inactive, and in
 * a live PAUSED pipeline the sinks would hold the event until PLAYING, here
 * possibly inside our own state change. */
static void live555_src_push_eos(GstLive555Src* self) {
  GstEvent* event;

  g_mutex_lock(&self->eos_lock);
  if (!g_atomic_int_get(&self->eos_requested) || g_atomic_int_get(&self->eos_pushed) ||
      !g_atomic_int_get(&self->playing)) {
    g_mutex_unlock(&self->eos_lock);
    return;
  }
  g_atomic_int_set(&self->eos_pushed, 1);

  /* Downstream needs a stream before its end; start one if no server
   * stream got that far. (No segment: that would need caps first.) */
  event = gst_pad_get_sticky_event(self->srcpad, GST_EVENT_STREAM_START, 0);
  if (event) {
    gst_event_unref(event);
  } else {
    gchar* id = gst_pad_create_stream_id(self->srcpad, GST_ELEMENT(self), NULL);
    event = gst_event_new_stream_start(id);
    gst_event_set_group_id(event, gst_util_group_id_next());
    g_free(id);
    gst_pad_push_event(self->srcpad, event);
  }

  event = gst_event_new_eos();
  GST_INFO_OBJECT(self, "sending end-of-stream");
  gst_pad_push_event(self->srcpad, event);
  g_mutex_unlock(&self->eos_lock);
}

/* ------------------------------------------------------------------------ */
/* Sender wall-clock time                                                   */

/* rtspsrc (its jitterbuffer) attaches the sender's NTP time from the RTCP
 * sender reports as "timestamp/x-ntp" (1900 epoch) and the depayloaders
 * keep it. Consumers compare with their own wall clock, so it is rewritten
 * as "timestamp/x-unix". */
static gboolean live555_src_is_ntp_meta(GstMeta* m) {
  GstReferenceTimestampMeta* meta;
  if (m->info->api != GST_REFERENCE_TIMESTAMP_META_API_TYPE) return FALSE;
  meta = (GstReferenceTimestampMeta*)m;
  return meta->reference &&
         gst_structure_has_name(gst_caps_get_structure(meta->reference, 0), "timestamp/x-ntp");
}

typedef struct {
  GstCaps* unix_caps;
  gboolean converted;
} Live555MetaRewrite;

/* The first NTP meta becomes the frame's wall-clock time in place, the
 * later ones (the frame's other packets) go: no meta is allocated per
 * frame. An NTP time before 1970 is no wall-clock time: it goes too. */
static gboolean live555_src_rewrite_ntp_meta(GstBuffer* buf, GstMeta** meta, gpointer user_data) {
  Live555MetaRewrite* rewrite = user_data;
  GstReferenceTimestampMeta* ref;
  (void)buf;
  if (!live555_src_is_ntp_meta(*meta)) return TRUE;
  ref = (GstReferenceTimestampMeta*)*meta;
  if (rewrite->converted || ref->timestamp < NTP_TO_UNIX_OFFSET) {
    *meta = NULL; /* removes it */
  } else {
    gst_caps_replace(&ref->reference, rewrite->unix_caps);
    ref->timestamp -= NTP_TO_UNIX_OFFSET;
  }
  rewrite->converted = TRUE;
  return TRUE;
}

static gboolean live555_src_convert_meta(GstBuffer** buf, guint idx, gpointer user_data) {
  GstLive555Src* self = GST_LIVE555_SRC(user_data);
  Live555MetaRewrite rewrite = {self->unix_ts_caps, FALSE};
  gpointer state = NULL;
  GstMeta* m;
  (void)idx;

  /* A frame put together from several packets carries one meta per packet;
   * the first is the frame's. */
  while (
      (m = gst_buffer_iterate_meta_filtered(*buf, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE))) {
    if (live555_src_is_ntp_meta(m)) break;
  }
  if (!m) return TRUE;

  *buf = gst_buffer_make_writable(*buf);
  gst_buffer_foreach_meta(*buf, live555_src_rewrite_ntp_meta, &rewrite);
  return TRUE;
}

/* ------------------------------------------------------------------------ */
/* Data from the server                                                     */

static GstPadProbeReturn live555_src_depay_probe(GstPad* pad, GstPadProbeInfo* info,
                                                 gpointer user_data) {
  GstLive555Src* self = GST_LIVE555_SRC(user_data);
  gboolean current, was_waiting, keep = TRUE, discont = FALSE;
  Live555KeyWait wait;

  /* Once end-of-stream is requested nothing from the server passes any more.
   * Dropped here, at the depayloader's source pad, the server stream's
   * buffers and events never reach the ghost pad, which carries only our
   * own end from then on. */
  if (g_atomic_int_get(&self->eos_requested)) return GST_PAD_PROBE_DROP;

  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    GstPadProbeReturn ret = GST_PAD_PROBE_OK;
    if (GST_EVENT_TYPE(event) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
    /* The server ended its stream (RTCP BYE, closed connection). */
    g_mutex_lock(&self->lock);
    current =
        !self->shutting_down && self->depay && GST_OBJECT_PARENT(pad) == (GstObject*)self->depay;
    if (!current) {
      ret = GST_PAD_PROBE_DROP;
    } else {
      live555_src_lose_locked(self, REASON_ENDED, "the server ended the stream");
      /* Reconnecting: the loss is not the end of our stream. */
      if (self->reconnect) ret = GST_PAD_PROBE_DROP;
    }
    g_mutex_unlock(&self->lock);
    return ret;
  }

  /* The depayloader marks the first unit after a gap in the packets. */
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    discont = GST_BUFFER_IS_DISCONT(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    discont =
        gst_buffer_list_length(list) > 0 && GST_BUFFER_IS_DISCONT(gst_buffer_list_get(list, 0));
  }

  g_mutex_lock(&self->lock);
  current =
      !self->shutting_down && self->depay && GST_OBJECT_PARENT(pad) == (GstObject*)self->depay;
  if (!current || (self->reconnect && live555_src_is_dropping(self))) {
    /* A connection given up on for a new one, or one being removed. */
    g_mutex_unlock(&self->lock);
    return GST_PAD_PROBE_DROP;
  }
  self->last_data = g_get_monotonic_time();
  /* A connection's first unit is flagged too; only later ones mark a loss. */
  if (discont && self->conn == CONN_STREAMING) self->gaps++;
  if (self->conn == CONN_CONNECTING) {
    /* Reported with the attempt that made it; the next loss counts anew. */
    live555_src_set_conn_locked(self, CONN_STREAMING, 0);
    self->attempt = 0;
  }
  if (discont && self->recover_at_key && self->codec != LIVE555_CODEC_JPEG &&
      !self->need_keyframe) {
    /* Pictures after a loss refer to data that never came: a decoder shows
     * garbage until the next key frame, so nothing goes out before it. */
    GST_DEBUG_OBJECT(self, "packets lost: waiting for the next key frame");
    self->need_keyframe = TRUE;
  }
  wait.waiting = was_waiting = self->need_keyframe;
  wait.codec = self->codec;
  wait.nal_length_size = 0;
  wait.headers = NULL;
  if (was_waiting) {
    wait.headers = self->pending_headers;
    self->pending_headers = NULL;
  }
  g_mutex_unlock(&self->lock);

  /* A decoder cannot start on a picture that refers to earlier ones: each
   * connection begins at its first key frame. (The depayloaders flag the
   * first unit of a connection as a key unit whenever parameter sets come
   * with it, so the NAL units themselves decide.) */
  if (was_waiting) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    wait.nal_length_size = live555_nal_length_size(caps, wait.codec);
    if (caps) gst_caps_unref(caps);
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    keep = live555_key_wait_apply(&buf, &wait);
    if (keep) live555_src_convert_meta(&buf, 0, self);
    GST_PAD_PROBE_INFO_DATA(info) = buf;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    list = gst_buffer_list_make_writable(list);
    if (was_waiting) gst_buffer_list_foreach(list, live555_key_wait_apply_in_list, &wait);
    gst_buffer_list_foreach(list, live555_src_convert_meta, self);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    keep = gst_buffer_list_length(list) > 0;
  }
  if (was_waiting) {
    g_mutex_lock(&self->lock);
    if (GST_OBJECT_PARENT(pad) == (GstObject*)self->depay && self->need_keyframe) {
      self->need_keyframe = wait.waiting;
      if (wait.waiting && !self->pending_headers) {
        self->pending_headers = wait.headers;
        wait.headers = NULL;
      }
    }
    g_mutex_unlock(&self->lock);
    if (wait.headers) g_byte_array_unref(wait.headers);
  }
  return keep ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

/* The ghost pad's inner side: counts the pushes that are inside downstream,
 * so that a slow consumer holding a buffer is not taken for a silent
 * server, and a lost connection is removed only once no push is left. */
static void live555_src_push_done(GstLive555Src* self) {
  g_mutex_lock(&self->lock);
  self->last_data = g_get_monotonic_time();
  g_mutex_unlock(&self->lock);
  g_atomic_int_add(&self->inflight, -1);
}

static GstFlowReturn live555_src_proxy_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  GstLive555Src* self = GST_LIVE555_SRC(pad->chaindata);
  GstFlowReturn ret;
  g_atomic_int_inc(&self->inflight);
  ret = gst_proxy_pad_chain_default(pad, parent, buffer);
  live555_src_push_done(self);
  return ret;
}

static GstFlowReturn live555_src_proxy_chain_list(GstPad* pad, GstObject* parent,
                                                  GstBufferList* list) {
  GstLive555Src* self = GST_LIVE555_SRC(pad->chainlistdata);
  GstFlowReturn ret;
  g_atomic_int_inc(&self->inflight);
  ret = gst_proxy_pad_chain_list_default(pad, parent, list);
  live555_src_push_done(self);
  return ret;
}

/* Events from downstream. A sink with QoS on (the live-stream layer's
 * appsink) sends a QoS event for every buffer; nothing inside (depayloader,
 * jitterbuffer, RTSP client) acts on it, and forwarding it through the
 * proxy pads of two bins took a tenth of the streaming thread's time. */
static gboolean live555_src_src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_QOS) {
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_event_default(pad, parent, event);
}

/* ------------------------------------------------------------------------ */
/* Inner rtspsrc and depayloader                                            */

/* The encoding of a stream: its a=rtpmap name, or for a static payload type
 * announced without one (RFC 3551 allows that) the name the payload type
 * stands for. */
static const gchar* live555_src_encoding_of(const GstStructure* s) {
  const gchar* encoding = gst_structure_get_string(s, "encoding-name");
  const GstRTPPayloadInfo* info;
  gint pt;
  if (encoding || !gst_structure_get_int(s, "payload", &pt) || pt < 0 || pt >= 96) return encoding;
  info = gst_rtp_payload_info_for_pt((guint8)pt);
  return info ? info->encoding_name : NULL;
}

static const gchar* live555_src_depay_for(const gchar* encoding) {
  if (!encoding) return NULL;
  if (g_ascii_strcasecmp(encoding, "H264") == 0) return "rtph264depay";
  if (g_ascii_strcasecmp(encoding, "H265") == 0) return "rtph265depay";
  if (g_ascii_strcasecmp(encoding, "JPEG") == 0) return "rtpjpegdepay";
  return NULL;
}

/* Only the first video stream in a format we can depayload is set up. */
static gboolean live555_src_select_stream(GstElement* rtspsrc, guint num, GstCaps* caps,
                                          gpointer user_data) {
  GstLive555Src* self = GST_LIVE555_SRC(user_data);
  const GstStructure* s;
  const gchar *media, *encoding;
  gboolean take = FALSE;
  (void)rtspsrc;

  if (!caps || gst_caps_get_size(caps) == 0) return FALSE;
  s = gst_caps_get_structure(caps, 0);
  media = gst_structure_get_string(s, "media");
  encoding = live555_src_encoding_of(s);
  if (g_strcmp0(media, "video") == 0 && live555_src_depay_for(encoding)) {
    g_mutex_lock(&self->lock);
    /* rtspsrc asks again when it retries the setup (e.g. over TCP). */
    if (self->video_stream < 0 || self->video_stream == (gint)num) {
      self->video_stream = (gint)num;
      take = TRUE;
    }
    g_mutex_unlock(&self->lock);
  }
  GST_DEBUG_OBJECT(self, "stream %u (%s %s): %s", num, GST_STR_NULL(media), GST_STR_NULL(encoding),
                   take ? "selected" : "skipped");
  return take;
}

/* A description without any stream we can play is a refusal of its own:
 * rtspsrc would set up nothing and wait. */
static void live555_src_on_sdp(GstElement* rtspsrc, GstSDPMessage* sdp, gpointer user_data) {
  GstLive555Src* self = GST_LIVE555_SRC(user_data);
  guint i;
  for (i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    GstCaps* caps;
    gboolean playable = FALSE;
    guint f;
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (f = 0; f < gst_sdp_media_formats_len(media) && !playable; ++f) {
      caps = gst_sdp_media_get_caps_from_media(media, atoi(gst_sdp_media_get_format(media, f)));
      if (caps && gst_caps_get_size(caps) > 0)
        playable =
            live555_src_depay_for(live555_src_encoding_of(gst_caps_get_structure(caps, 0))) != NULL;
      if (caps) gst_caps_unref(caps);
    }
    if (playable) return;
  }
  g_mutex_lock(&self->lock);
  if (!self->shutting_down && self->rtspsrc == rtspsrc)
    live555_src_lose_locked(self, REASON_NO_VIDEO,
                            "no H.264, H.265 or JPEG video stream in the server's description");
  g_mutex_unlock(&self->lock);
}

/* A new connection waits for its own first key frame. Call with lock. */
static void live555_src_reset_key_wait_locked(GstLive555Src* self) {
  self->need_keyframe = TRUE;
  if (self->pending_headers) {
    g_byte_array_unref(self->pending_headers);
    self->pending_headers = NULL;
  }
}

/* Runs on a streaming thread of rtspsrc. Teardown sets rtspsrc to NULL
 * before it touches the depayloader, which waits for this to return. */
static void live555_src_pad_added(GstElement* rtspsrc, GstPad* pad, gpointer user_data) {
  GstLive555Src* self = GST_LIVE555_SRC(user_data);
  GstCaps* caps;
  const gchar* factory = NULL;
  GstElement* depay = NULL;
  GstPad *sinkpad = NULL, *depay_src = NULL;

  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, NULL);
  if (caps && gst_caps_get_size(caps) > 0)
    factory = live555_src_depay_for(live555_src_encoding_of(gst_caps_get_structure(caps, 0)));
  GST_DEBUG_OBJECT(self, "rtspsrc pad %s:%s with caps %" GST_PTR_FORMAT, GST_DEBUG_PAD_NAME(pad),
                   caps);
  if (caps) gst_caps_unref(caps);
  if (!factory) return;

  depay = gst_element_factory_make(factory, NULL);
  if (!depay) {
    GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("Missing element '%s'", factory), (NULL));
    return;
  }
  g_mutex_lock(&self->lock);
  if (self->shutting_down || self->rtspsrc != rtspsrc || self->depay) {
    g_mutex_unlock(&self->lock);
    gst_object_unref(gst_object_ref_sink(depay));
    return;
  }
  self->depay = depay;
  live555_src_reset_key_wait_locked(self);
  self->codec = g_str_equal(factory, "rtph264depay")   ? LIVE555_CODEC_H264
                : g_str_equal(factory, "rtph265depay") ? LIVE555_CODEC_H265
                                                       : LIVE555_CODEC_JPEG;
  g_mutex_unlock(&self->lock);
  gst_bin_add(GST_BIN(self), depay);

  depay_src = gst_element_get_static_pad(depay, "src");
  gst_pad_add_probe(depay_src, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, live555_src_depay_probe, self,
                    NULL);
  sinkpad = gst_element_get_static_pad(depay, "sink");
  if (gst_pad_link(pad, sinkpad) != GST_PAD_LINK_OK ||
      !gst_ghost_pad_set_target(GST_GHOST_PAD(self->srcpad), depay_src)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Cannot link %s", factory), (NULL));
  }
  gst_object_unref(sinkpad);
  gst_object_unref(depay_src);
  gst_element_sync_state_with_parent(depay);
}

static gboolean live555_src_build_inner(GstLive555Src* self) {
  GstElement* rtspsrc = gst_element_factory_make("rtspsrc", NULL);
  if (!rtspsrc) {
    GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("Missing element 'rtspsrc'"), (NULL));
    return FALSE;
  }
  g_mutex_lock(&self->lock);
  g_object_set(rtspsrc, "location", self->location,
               /* frames go downstream as soon as they are complete */
               "latency", 0, "buffer-mode", 1 /* slave: never waits to fill */,
               "add-reference-timestamp-meta", TRUE, "tcp-timeout", TCP_TIMEOUT_US,
               "teardown-timeout", (guint64)TEARDOWN_TIMEOUT_NS, NULL);
  if (self->max_bytes > 0) g_object_set(rtspsrc, "udp-buffer-size", self->max_bytes, NULL);
  g_object_set(rtspsrc, "protocols",
               (guint)((self->protocols & PROTOCOLS_MASK) ? (self->protocols & PROTOCOLS_MASK)
                                                          : DEFAULT_PROTOCOLS),
               NULL);
  self->video_stream = -1;
  self->shutting_down = FALSE;
  live555_src_reset_key_wait_locked(self);
  self->rtspsrc = rtspsrc;
  g_mutex_unlock(&self->lock);

  g_signal_connect(rtspsrc, "select-stream", G_CALLBACK(live555_src_select_stream), self);
  g_signal_connect(rtspsrc, "on-sdp", G_CALLBACK(live555_src_on_sdp), self);
  g_signal_connect(rtspsrc, "pad-added", G_CALLBACK(live555_src_pad_added), self);
  gst_bin_add(GST_BIN(self), rtspsrc);
  return TRUE;
}

/* Brings the inner elements down and removes them; the ghost pad stays. */
static void live555_src_teardown_inner(GstLive555Src* self) {
  GstElement *rtspsrc, *depay;

  g_mutex_lock(&self->lock);
  self->shutting_down = TRUE;
  rtspsrc = self->rtspsrc;
  self->rtspsrc = NULL;
  g_mutex_unlock(&self->lock);

  /* rtspsrc first: its streaming threads (also one inside pad-added) are
   * gone once it is in NULL, so nothing adds a depayloader behind us. */
  if (rtspsrc) {
    g_signal_handlers_disconnect_by_data(rtspsrc, self);
    gst_element_set_state(rtspsrc, GST_STATE_NULL);
  }

  g_mutex_lock(&self->lock);
  depay = self->depay;
  self->depay = NULL;
  self->video_stream = -1;
  g_mutex_unlock(&self->lock);

  gst_ghost_pad_set_target(GST_GHOST_PAD(self->srcpad), NULL);
  if (depay) {
    gst_element_set_state(depay, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), depay);
  }
  if (rtspsrc) gst_bin_remove(GST_BIN(self), rtspsrc);
}

/* ------------------------------------------------------------------------ */
/* Watch                                                                    */

/* Back-off before reconnection attempt n (1, 2, ...): doubles from the
 * minimum up to the maximum, each drawn from the upper half of its step so
 * that cameras that went down together do not come back in lockstep. */
static guint live555_src_backoff_ms(GstLive555Src* self, guint attempt) {
  guint lo = self->retry_delay_min_ms, hi = self->retry_delay_max_ms;
  guint64 step = lo;
  guint delay;
  if (hi < lo) hi = lo;
  for (guint i = 1; i < attempt && step < hi; ++i) step *= 2;
  if (step > hi) step = hi;
  delay = (guint)g_rand_int_range(self->rand, (gint32)(step / 2), (gint32)step + 1);
  return delay < lo ? lo : delay;
}

/* Loses the connection once `limit` has passed; else looks again then.
 * Call with lock. */
static void live555_src_expire_locked(GstLive555Src* self, gint64 now, gint64 limit,
                                      const gchar* reason, gint64* deadline) {
  if (now >= limit) {
    live555_src_lose_locked(self, REASON_NO_DATA, reason);
    *deadline = now;
  } else {
    *deadline = limit;
  }
}

typedef enum { WATCH_WAIT, WATCH_TEARDOWN, WATCH_BUILD, WATCH_EOS } Live555WatchAction;

/* What the connection needs now; sets *deadline for the next look. Call
 * with lock. */
static Live555WatchAction live555_src_watch_next(GstLive555Src* self, gint64* deadline) {
  gint64 now = g_get_monotonic_time();

  *deadline = -1;
  if (!self->watch_playing) return WATCH_WAIT;
  if (g_atomic_int_get(&self->eos_requested))
    return g_atomic_int_get(&self->eos_pushed) || !g_atomic_int_get(&self->playing) ? WATCH_WAIT
                                                                                    : WATCH_EOS;
  switch (self->conn) {
    case CONN_CONNECTING:
      if (!self->reconnect || self->connect_timeout_ms == 0) break;
      live555_src_expire_locked(
          self, now,
          self->attempt_start + (gint64)self->connect_timeout_ms * G_TIME_SPAN_MILLISECOND,
          "no data from the server within connect-timeout", deadline);
      break;
    case CONN_STREAMING:
      if (!self->reconnect || self->timeout_ms == 0) break;
      if (g_atomic_int_get(&self->inflight) > 0) {
        /* Downstream holds a buffer: the consumer is slow, not the server. */
        *deadline = now + (gint64)self->timeout_ms * G_TIME_SPAN_MILLISECOND;
        break;
      }
      live555_src_expire_locked(
          self, now, self->last_data + (gint64)self->timeout_ms * G_TIME_SPAN_MILLISECOND,
          "no data from the server within timeout", deadline);
      break;
    case CONN_LOST:
      if (!self->reconnect) break;
      /* Pushes still inside downstream would block rtspsrc's shutdown;
       * nothing new follows them (the data path drops now). */
      if (g_atomic_int_get(&self->inflight) > 0) {
        *deadline = now + WATCH_RECHECK_US;
        break;
      }
      return WATCH_TEARDOWN;
    case CONN_RETRYING:
      if (now >= self->retry_at) return WATCH_BUILD;
      *deadline = self->retry_at;
      break;
    case CONN_IDLE:
      break;
  }
  return WATCH_WAIT;
}

/* Runs a blocking action with the element's state lock held, so that it
 * never overlaps a state change. Returns FALSE when that lock was busy; the
 * watch looks again shortly. Runs on GStreamer's shared thread pool. */
static gboolean live555_src_act(GstLive555Src* self, Live555WatchAction action) {
  gboolean built;
  GstElement* rtspsrc;

  if (!GST_STATE_TRYLOCK(self)) return FALSE;
  g_mutex_lock(&self->lock);
  /* Re-check under the state lock: a state change may have come first. */
  if (self->watch_quit || !self->watch_playing ||
      (action == WATCH_TEARDOWN && self->conn != CONN_LOST) ||
      (action == WATCH_BUILD && self->conn != CONN_RETRYING)) {
    g_mutex_unlock(&self->lock);
    GST_STATE_UNLOCK(self);
    return TRUE;
  }
  g_mutex_unlock(&self->lock);

  if (action == WATCH_TEARDOWN) {
    guint delay;
    live555_src_teardown_inner(self);
    g_mutex_lock(&self->lock);
    self->attempt++;
    delay = live555_src_reason_is_permanent(self->reason)
                ? MAX(self->retry_delay_max_ms, self->retry_delay_min_ms)
                : live555_src_backoff_ms(self, self->attempt);
    self->retry_at = g_get_monotonic_time() + (gint64)delay * G_TIME_SPAN_MILLISECOND;
    live555_src_set_conn_locked(self, CONN_RETRYING, delay);
    g_mutex_unlock(&self->lock);
  } else {
    built = live555_src_build_inner(self);
    g_mutex_lock(&self->lock);
    rtspsrc = self->rtspsrc ? gst_object_ref(self->rtspsrc) : NULL;
    /* Connecting before the inside starts: a refusal it reports at once
     * must find its attempt under way, or it is dropped and the attempt
     * waits out "connect-timeout". */
    self->attempt_start = g_get_monotonic_time();
    self->last_data = self->attempt_start;
    live555_src_set_conn_locked(self, CONN_CONNECTING, 0);
    g_mutex_unlock(&self->lock);
    if (built && rtspsrc) built = gst_element_sync_state_with_parent(rtspsrc);
    if (rtspsrc) gst_object_unref(rtspsrc);
    if (!built) {
      g_mutex_lock(&self->lock);
      live555_src_lose_locked(self, REASON_ERROR, "cannot start the RTSP client");
      g_mutex_unlock(&self->lock);
    }
  }
  GST_STATE_UNLOCK(self);
  return TRUE;
}

/* One action of one element at a time, on GStreamer's shared pool
 * (gst_element_call_async holds a reference to the element meanwhile). */
static void live555_src_watch_action(GstElement* element, gpointer data) {
  GstLive555Src* self = GST_LIVE555_SRC(element);
  Live555WatchAction action = (Live555WatchAction)GPOINTER_TO_INT(data);
  gboolean done = TRUE, quit;

  if (action == WATCH_EOS) {
    g_mutex_lock(&self->lock);
    quit = self->watch_quit;
    g_mutex_unlock(&self->lock);
    /* May wait until downstream takes a buffer or flushes; the element's
     * own state changes never wait for this before the sinks have flushed
     * (PAUSED->READY runs downstream first). */
    if (!quit) live555_src_push_eos(self);
  } else {
    done = live555_src_act(self, action);
  }
  g_mutex_lock(&self->lock);
  self->watch_busy = FALSE;
  live555_src_watch_at_locked(self, done ? 0 : g_get_monotonic_time() + WATCH_RECHECK_US);
  g_cond_broadcast(&self->watch_cond);
  g_mutex_unlock(&self->lock);
}

/* The watch's timer on the shared thread: posts the queued state messages,
 * decides what the connection needs and sets itself for the next look.
 * Never blocks: what may block goes to live555_src_watch_action. */
static gboolean live555_src_watch_tick(gpointer data) {
  GstLive555Src* self = GST_LIVE555_SRC(data);
  Live555WatchAction action = WATCH_WAIT;
  GstStructure* s;
  gint64 deadline = -1;

  g_mutex_lock(&self->lock);
  self->watch_dispatching = TRUE;
  /* Messages go out without our lock: bus handlers may call back in. */
  while (!self->watch_quit && (s = g_queue_pop_head(&self->pending_messages))) {
    g_mutex_unlock(&self->lock);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
    g_mutex_lock(&self->lock);
  }
  /* While an action runs it decides; it sets the timer when it ends. */
  if (!self->watch_quit && !self->watch_busy) {
    action = live555_src_watch_next(self, &deadline);
    if (action != WATCH_WAIT) {
      self->watch_busy = TRUE;
      deadline = -1;
    }
  }
  live555_src_watch_at_locked(self, deadline);
  self->watch_dispatching = FALSE;
  g_cond_broadcast(&self->watch_cond);
  g_mutex_unlock(&self->lock);
  if (action != WATCH_WAIT)
    gst_element_call_async(GST_ELEMENT(self), live555_src_watch_action, GINT_TO_POINTER(action),
                           NULL);
  return G_SOURCE_CONTINUE;
}

static gboolean live555_src_watch_source_dispatch(GSource* source, GSourceFunc callback,
                                                  gpointer data) {
  (void)source;
  return callback(data);
}

/* A source that only fires at its ready time. */
static GSourceFuncs live555_src_watch_source_funcs = {
    NULL, NULL, live555_src_watch_source_dispatch, NULL, NULL, NULL};

static void live555_src_watch_start(GstLive555Src* self) {
  GMainContext* context = live555_watch_acquire();
  GSource* source = g_source_new(&live555_src_watch_source_funcs, sizeof(GSource));

  /* The timer holds the element: a callback may still run while the
   * element is being stopped, never after it is gone. */
  g_source_set_callback(source, live555_src_watch_tick, gst_object_ref(self),
                        (GDestroyNotify)gst_object_unref);
  g_cancellable_reset(self->lookup);
  g_mutex_lock(&self->lock);
  self->watch_quit = FALSE;
  self->watch_playing = FALSE;
  self->watch_context = context;
  self->watch_source = source;
  self->attempt = 0;
  self->attempt_start = self->last_data = g_get_monotonic_time();
  live555_src_set_conn_locked(self, CONN_CONNECTING, 0);
  /* Under the lock: a kick from another thread never meets a source that
   * is half attached. */
  g_source_attach(source, context);
  g_mutex_unlock(&self->lock);
}

/* Cancels the timer and waits for a callback or an action of this element
 * that is still running; state messages not yet posted go (the element is
 * leaving the running states). */
static void live555_src_watch_stop(GstLive555Src* self) {
  GstStructure* s;
  GSource* source;
  GMainContext* context;

  g_cancellable_cancel(self->lookup);
  g_mutex_lock(&self->lock);
  self->watch_quit = TRUE;
  source = self->watch_source;
  context = self->watch_context;
  self->watch_source = NULL;
  self->watch_context = NULL;
  /* A bus handler on the watch thread that stops the element cannot wait
   * for the callback it is called from. */
  while (self->watch_busy ||
         (self->watch_dispatching && !(context && g_main_context_is_owner(context))))
    g_cond_wait(&self->watch_cond, &self->lock);
  while ((s = g_queue_pop_head(&self->pending_messages))) gst_structure_free(s);
  g_atomic_int_set((gint*)&self->conn, CONN_IDLE);
  g_mutex_unlock(&self->lock);
  if (source) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (context) live555_watch_release(context);
}

static void live555_src_watch_set_playing(GstLive555Src* self, gboolean playing) {
  g_mutex_lock(&self->lock);
  self->watch_playing = playing;
  if (playing) {
    /* Time spent paused is no silence of the server. */
    gint64 now = g_get_monotonic_time();
    if (self->conn == CONN_CONNECTING) self->attempt_start = now;
    self->last_data = now;
  }
  live555_src_watch_at_locked(self, 0);
  g_mutex_unlock(&self->lock);
}

/* ------------------------------------------------------------------------ */
/* GstBin                                                                   */

/* rtspsrc says "Failed to connect" for a refused connection and for a name
 * that does not resolve alike; a look-up of the host tells them apart. */
static Live555Reason live555_src_connect_failure(GstLive555Src* self, gchar** text) {
  GstRTSPUrl* url = NULL;
  Live555Reason reason = REASON_REFUSED;
  GCancellable* lookup;
  GResolver* resolver;
  GList* found;
  GError* err = NULL;

  g_mutex_lock(&self->lock);
  if (self->location) gst_rtsp_url_parse(self->location, &url);
  lookup = g_object_ref(self->lookup);
  g_mutex_unlock(&self->lock);
  if (url && url->host && !g_hostname_is_ip_address(url->host)) {
    resolver = g_resolver_get_default();
    found = g_resolver_lookup_by_name(resolver, url->host, lookup, &err);
    if (found) {
      g_resolver_free_addresses(found);
    } else if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      reason = REASON_HOST_NOT_FOUND;
      *text = g_strdup_printf("host not found: %s", url->host);
    }
    g_clear_error(&err);
    g_object_unref(resolver);
  }
  if (reason == REASON_REFUSED)
    *text = url && url->host ? g_strdup_printf("cannot connect to %s:%u (connection refused)",
                                               url->host, url->port)
                             : g_strdup("cannot connect (connection refused)");
  g_object_unref(lookup);
  if (url) gst_rtsp_url_free(url);
  return reason;
}

/* Turns an error of the RTSP client into a reason a host can show. */
static Live555Reason live555_src_classify_error(GstLive555Src* self, const GError* err,
                                                gchar** text) {
  gboolean selected;
  if (err && err->domain == GST_RESOURCE_ERROR) {
    switch (err->code) {
      case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
        *text = g_strdup("the server refused the credentials (401 Unauthorized)");
        return REASON_UNAUTHORIZED;
      case GST_RESOURCE_ERROR_NOT_FOUND:
        *text = g_strdup("the server has no such stream (404 Not Found)");
        return REASON_NOT_FOUND;
      case GST_RESOURCE_ERROR_OPEN_READ:
      case GST_RESOURCE_ERROR_OPEN_WRITE:
      case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
        return live555_src_connect_failure(self, text);
      default:
        break;
    }
  }
  if (err && err->domain == GST_STREAM_ERROR && err->code == GST_STREAM_ERROR_CODEC_NOT_FOUND) {
    /* rtspsrc set up no stream: with a video stream selected, the server
     * turned down every transport we allowed (461 to each SETUP). */
    g_mutex_lock(&self->lock);
    selected = self->video_stream >= 0;
    g_mutex_unlock(&self->lock);
    if (selected) {
      *text = g_strdup("the server refused every allowed transport (461 Unsupported transport)");
      return REASON_UNSUPPORTED_TRANSPORT;
    }
    *text = g_strdup("no H.264, H.265 or JPEG video stream in the server's description");
    return REASON_NO_VIDEO;
  }
  *text = g_strdup(err ? err->message : "error");
  return REASON_ERROR;
}

/* Errors of the inside (refused, unreachable, server gone) mean a lost
 * connection. While reconnecting they stay inside: the stream goes on. */
static void gst_live555_src_handle_message(GstBin* bin, GstMessage* message) {
  GstLive555Src* self = GST_LIVE555_SRC(bin);

  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR &&
      GST_MESSAGE_SRC(message) != GST_OBJECT(self)) {
    GError* err = NULL;
    gchar* text = NULL;
    gboolean keep;
    Live555Reason reason;
    gst_message_parse_error(message, &err, NULL);
    reason = live555_src_classify_error(self, err, &text);
    g_mutex_lock(&self->lock);
    if (!self->shutting_down) live555_src_lose_locked(self, reason, text);
    g_free(text);
    keep = self->reconnect;
    g_mutex_unlock(&self->lock);
    GST_DEBUG_OBJECT(self, "error from %s (%s %d): %s%s", GST_MESSAGE_SRC_NAME(message),
                     err ? g_quark_to_string(err->domain) : "?", err ? err->code : 0,
                     err ? err->message : "?", keep ? " (reconnecting)" : "");
    g_clear_error(&err);
    if (keep) {
      gst_message_unref(message);
      return;
    }
  }
  GST_BIN_CLASS(parent_class)->handle_message(bin, message);
}

/* ------------------------------------------------------------------------ */
/* GstElement / GObject                                                     */

static GstStateChangeReturn gst_live555_src_change_state(GstElement* element,
                                                         GstStateChange transition) {
  GstLive555Src* self = GST_LIVE555_SRC(element);
  GstStateChangeReturn ret;
  gboolean fresh;

  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!live555_src_build_inner(self)) return GST_STATE_CHANGE_FAILURE;
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      /* A new run needs a fresh inside: the last run may have ended while
       * reconnecting (none left) or shut its inside down on PAUSED->READY. */
      g_mutex_lock(&self->lock);
      fresh = self->rtspsrc != NULL && !self->shutting_down;
      g_mutex_unlock(&self->lock);
      if (!fresh) {
        live555_src_teardown_inner(self);
        if (!live555_src_build_inner(self)) return GST_STATE_CHANGE_FAILURE;
      }
      live555_src_watch_start(self);
      break;
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      g_atomic_int_set(&self->playing, 0);
      live555_src_watch_set_playing(self, FALSE);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      live555_src_watch_stop(self);
      g_mutex_lock(&self->lock);
      self->shutting_down = TRUE;
      g_mutex_unlock(&self->lock);
      break;
    default:
      break;
  }

  ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) {
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) live555_src_teardown_inner(self);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) live555_src_watch_stop(self);
    return ret;
  }

  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      /* Live: nothing to preroll. */
      ret = GST_STATE_CHANGE_NO_PREROLL;
      break;
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
      g_atomic_int_set(&self->playing, 1);
      live555_src_watch_set_playing(self, TRUE);
      live555_src_push_eos(self);
      break;
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      ret = GST_STATE_CHANGE_NO_PREROLL;
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      /* A new run starts with a new stream. */
      g_atomic_int_set(&self->eos_requested, 0);
      g_atomic_int_set(&self->eos_pushed, 0);
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      live555_src_teardown_inner(self);
      break;
    default:
      break;
  }
  return ret;
}

static void gst_live555_src_set_property(GObject* object, guint prop_id, const GValue* value,
                                         GParamSpec* pspec) {
  GstLive555Src* self = GST_LIVE555_SRC(object);

  switch (prop_id) {
    case PROP_LOCATION:
      g_mutex_lock(&self->lock);
      g_free(self->location);
      self->location = g_value_dup_string(value);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_MAX_BYTES:
      g_mutex_lock(&self->lock);
      self->max_bytes = g_value_get_int(value);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_PROTOCOLS:
      g_mutex_lock(&self->lock);
      self->protocols = g_value_get_int(value);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_EOS:
      if (g_value_get_boolean(value)) {
        /* The event goes out from GStreamer's thread pool (or with the
         * switch to PLAYING): a serialized event waits for the streaming
         * thread, and that may wait in a full downstream queue that the
         * caller itself would have to empty. */
        g_atomic_int_set(&self->eos_requested, 1);
        g_mutex_lock(&self->lock);
        live555_src_watch_at_locked(self, 0);
        g_mutex_unlock(&self->lock);
      } else if (GST_STATE(self) < GST_STATE_PAUSED) {
        /* Only a request that has not gone out yet can be taken back. */
        g_atomic_int_set(&self->eos_requested, 0);
      }
      break;
    case PROP_RECOVER_AT_KEY:
      g_mutex_lock(&self->lock);
      self->recover_at_key = g_value_get_boolean(value);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_RECONNECT:
    case PROP_TIMEOUT:
    case PROP_CONNECT_TIMEOUT:
    case PROP_RETRY_DELAY_MIN:
    case PROP_RETRY_DELAY_MAX:
      g_mutex_lock(&self->lock);
      if (prop_id == PROP_RECONNECT)
        self->reconnect = g_value_get_boolean(value);
      else if (prop_id == PROP_TIMEOUT)
        self->timeout_ms = g_value_get_uint(value);
      else if (prop_id == PROP_CONNECT_TIMEOUT)
        self->connect_timeout_ms = g_value_get_uint(value);
      else if (prop_id == PROP_RETRY_DELAY_MIN)
        self->retry_delay_min_ms = g_value_get_uint(value);
      else
        self->retry_delay_max_ms = g_value_get_uint(value);
      /* New limits apply to the running timers at once. */
      live555_src_watch_at_locked(self, 0);
      g_mutex_unlock(&self->lock);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_live555_src_get_property(GObject* object, guint prop_id, GValue* value,
                                         GParamSpec* pspec) {
  GstLive555Src* self = GST_LIVE555_SRC(object);

  switch (prop_id) {
    case PROP_LOCATION:
      g_mutex_lock(&self->lock);
      g_value_set_string(value, self->location);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_MAX_BYTES:
      g_mutex_lock(&self->lock);
      g_value_set_int(value, self->max_bytes);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_PROTOCOLS:
      g_mutex_lock(&self->lock);
      g_value_set_int(value, self->protocols);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_EOS:
      g_value_set_boolean(value, g_atomic_int_get(&self->eos_requested) != 0);
      break;
    case PROP_RECONNECT:
    case PROP_RECOVER_AT_KEY:
      g_mutex_lock(&self->lock);
      g_value_set_boolean(value,
                          prop_id == PROP_RECONNECT ? self->reconnect : self->recover_at_key);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_GAPS:
      g_mutex_lock(&self->lock);
      g_value_set_uint64(value, self->gaps);
      g_mutex_unlock(&self->lock);
      break;
    case PROP_TIMEOUT:
    case PROP_CONNECT_TIMEOUT:
    case PROP_RETRY_DELAY_MIN:
    case PROP_RETRY_DELAY_MAX:
      g_mutex_lock(&self->lock);
      g_value_set_uint(value, prop_id == PROP_TIMEOUT           ? self->timeout_ms
                              : prop_id == PROP_CONNECT_TIMEOUT ? self->connect_timeout_ms
                              : prop_id == PROP_RETRY_DELAY_MIN ? self->retry_delay_min_ms
                                                                : self->retry_delay_max_ms);
      g_mutex_unlock(&self->lock);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_live555_src_finalize(GObject* object) {
  GstLive555Src* self = GST_LIVE555_SRC(object);
  GstStructure* s;

  while ((s = g_queue_pop_head(&self->pending_messages))) gst_structure_free(s);
  if (self->pending_headers) g_byte_array_unref(self->pending_headers);
  g_rand_free(self->rand);
  g_object_unref(self->lookup);
  g_free(self->reason_text);
  g_free(self->location);
  gst_caps_unref(self->unix_ts_caps);
  g_cond_clear(&self->watch_cond);
  g_mutex_clear(&self->lock);
  g_mutex_clear(&self->eos_lock);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_live555_src_class_init(GstLive555SrcClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBinClass* bin_class = GST_BIN_CLASS(klass);
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
  const GParamFlags rw_playing = rw | GST_PARAM_MUTABLE_PLAYING;

  gobject_class->set_property = gst_live555_src_set_property;
  gobject_class->get_property = gst_live555_src_get_property;
  gobject_class->finalize = gst_live555_src_finalize;

  /**
   * GstLive555Src:location:
   *
   * The rtsp:// URL; user and password may be given as
   * rtsp://user:password@host[:port]/path. Read when the element goes from
   * NULL to READY and at each reconnection.
   */
  g_object_class_install_property(
      gobject_class, PROP_LOCATION,
      g_param_spec_string("location", "Location", "rtsp:// URL of the stream", DEFAULT_LOCATION,
                          rw));
  /**
   * GstLive555Src:max-bytes:
   *
   * The kernel receive buffer of each UDP socket: the most data the network
   * may hold for the stream before it is read. 0: the system default.
   * Frames themselves are not queued; each goes downstream once complete.
   */
  g_object_class_install_property(
      gobject_class, PROP_MAX_BYTES,
      g_param_spec_int("max-bytes", "Maximum buffered bytes",
                       "Receive buffer of each UDP socket (0: system default)", 0, G_MAXINT,
                       DEFAULT_MAX_BYTES, rw));
  /**
   * GstLive555Src:protocols:
   *
   * Bitwise or of 1 (UDP), 2 (UDP multicast) and 4 (TCP, interleaved in the
   * RTSP connection), tried in that order; 0: all of them.
   */
  g_object_class_install_property(
      gobject_class, PROP_PROTOCOLS,
      g_param_spec_int("protocols", "Protocols",
                       "Allowed lower transports (1 UDP, 2 multicast, 4 TCP)", 0, PROTOCOLS_MASK,
                       DEFAULT_PROTOCOLS, rw));
  /**
   * GstLive555Src:eos:
   *
   * Writing TRUE ends the stream: end-of-stream goes downstream from
   * GStreamer's thread pool (also when no server stream is set up yet, or while
   * reconnecting) and nothing follows it; reconnection stops. Setting it
   * never blocks, also while downstream is full. Reset when the element goes
   * back to READY.
   */
  g_object_class_install_property(
      gobject_class, PROP_EOS,
      g_param_spec_boolean("eos", "End of stream", "Write TRUE to end the stream now", FALSE, rw));
  /**
   * GstLive555Src:reconnect:
   *
   * Reconnect by itself when the connection is lost: the server closes or
   * refuses it, ends its stream, or sends nothing for "timeout" ms
   * ("connect-timeout" ms while connecting). Attempts follow a jittered
   * exponential back-off from "retry-delay-min" to "retry-delay-max";
   * refusals that a retry meets again (401, 404, 461, no video stream) are
   * retried at "retry-delay-max" only. The src pad stays, no end-of-stream or
   * error goes out for the loss, and frames resume from a key frame of the
   * new connection. FALSE: a lost connection ends the stream with the RTSP
   * client's own end-of-stream or error.
   *
   * Each state (connecting, streaming, lost, retrying) is posted as an
   * element message "live555src-state" with "state" (string), "attempt"
   * (uint), on a loss and the retries after it "reason" (string) and
   * "reason-code" (string: refused, host-not-found, unauthorized, not-found,
   * unsupported-transport, no-video, no-data, ended, error), and while
   * retrying "delay-ms" (uint).
   */
  g_object_class_install_property(
      gobject_class, PROP_RECONNECT,
      g_param_spec_boolean("reconnect", "Reconnect", "Reconnect by itself after a lost connection",
                           DEFAULT_RECONNECT, rw_playing));
  /**
   * GstLive555Src:timeout:
   *
   * With "reconnect": milliseconds without data from the server after which
   * a streaming connection counts as lost. Time that downstream spends
   * holding a buffer does not count. 0: never.
   */
  g_object_class_install_property(
      gobject_class, PROP_TIMEOUT,
      g_param_spec_uint("timeout", "Silence time-out (ms)",
                        "Silence after which a streaming connection is lost (0: never)", 0,
                        G_MAXUINT, DEFAULT_TIMEOUT_MS, rw_playing));
  /**
   * GstLive555Src:connect-timeout:
   *
   * With "reconnect": milliseconds from the start of a connection attempt to
   * its first data after which the attempt counts as lost (a server that
   * accepts but does not answer). 0: only the RTSP client's own time-outs.
   */
  g_object_class_install_property(
      gobject_class, PROP_CONNECT_TIMEOUT,
      g_param_spec_uint("connect-timeout", "Connection time-out (ms)",
                        "Time for an attempt to bring its first data", 0, G_MAXUINT,
                        DEFAULT_CONNECT_TIMEOUT_MS, rw_playing));
  /**
   * GstLive555Src:retry-delay-min:
   *
   * Milliseconds before the first reconnection attempt; each further attempt
   * doubles it (with jitter) up to "retry-delay-max".
   */
  g_object_class_install_property(
      gobject_class, PROP_RETRY_DELAY_MIN,
      g_param_spec_uint("retry-delay-min", "First retry delay (ms)",
                        "Delay before the first reconnection attempt", 1, G_MAXINT32,
                        DEFAULT_RETRY_DELAY_MIN_MS, rw_playing));
  /**
   * GstLive555Src:retry-delay-max:
   *
   * Upper bound of the delay between attempts, in milliseconds (raised to
   * "retry-delay-min" when below it).
   */
  g_object_class_install_property(
      gobject_class, PROP_RETRY_DELAY_MAX,
      g_param_spec_uint("retry-delay-max", "Longest retry delay (ms)",
                        "Longest delay between reconnection attempts", 1, G_MAXINT32,
                        DEFAULT_RETRY_DELAY_MAX_MS, rw_playing));
  /**
   * GstLive555Src:recover-at-key:
   *
   * What downstream gets after RTP packets were lost (the depayloader marks
   * the first access unit after a gap as a discontinuity). TRUE: nothing
   * until the next key frame, which comes with the parameter sets seen
   * meanwhile, so a decoder never sees a picture whose references are
   * missing; frames stop for up to one key-frame interval. FALSE: every
   * access unit goes out as it was received, damaged ones too, for hosts
   * that conceal errors themselves. JPEG streams are not affected (each
   * picture stands alone and the depayloader drops incomplete ones).
   */
  g_object_class_install_property(
      gobject_class, PROP_RECOVER_AT_KEY,
      g_param_spec_boolean("recover-at-key", "Recover at key frame",
                           "After lost packets, hold everything back until the next key frame",
                           DEFAULT_RECOVER_AT_KEY, rw_playing));
  /**
   * GstLive555Src:gaps:
   *
   * How many times data went missing inside a connection since the element
   * was created: each unit the depayloader marks as following lost packets
   * counts once, however many packets were lost. Reconnections are not
   * gaps (they are counted by the host from the state messages). A host
   * with many cameras reads it to tell a slow or lossy stream from a
   * healthy one.
   */
  g_object_class_install_property(
      gobject_class, PROP_GAPS,
      g_param_spec_uint64("gaps", "Gaps", "Losses of data inside a connection since creation", 0,
                          G_MAXUINT64, 0, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "RTSP video source", "Source/Network",
                                        "Receives an H.264, H.265 or JPEG video stream from an "
                                        "RTSP server and outputs its elementary stream",
                                        "qosdkmm developers");
  element_class->change_state = GST_DEBUG_FUNCPTR(gst_live555_src_change_state);
  bin_class->handle_message = GST_DEBUG_FUNCPTR(gst_live555_src_handle_message);
}

static void gst_live555_src_init(GstLive555Src* self) {
  GstPadTemplate* templ = gst_static_pad_template_get(&src_template);
  GstPad* internal;

  g_mutex_init(&self->lock);
  g_mutex_init(&self->eos_lock);
  g_cond_init(&self->watch_cond);
  g_queue_init(&self->pending_messages);
  self->rand = g_rand_new();
  self->lookup = g_cancellable_new();
  self->location = g_strdup(DEFAULT_LOCATION);
  self->max_bytes = DEFAULT_MAX_BYTES;
  self->protocols = DEFAULT_PROTOCOLS;
  self->reconnect = DEFAULT_RECONNECT;
  self->timeout_ms = DEFAULT_TIMEOUT_MS;
  self->connect_timeout_ms = DEFAULT_CONNECT_TIMEOUT_MS;
  self->retry_delay_min_ms = DEFAULT_RETRY_DELAY_MIN_MS;
  self->retry_delay_max_ms = DEFAULT_RETRY_DELAY_MAX_MS;
  self->recover_at_key = DEFAULT_RECOVER_AT_KEY;
  self->video_stream = -1;
  self->conn = CONN_IDLE;
  self->unix_ts_caps = gst_caps_new_empty_simple("timestamp/x-unix");

  self->srcpad = gst_ghost_pad_new_no_target_from_template("src", templ);
  gst_object_unref(templ);
  internal = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(self->srcpad)));
  gst_pad_set_chain_function_full(internal, live555_src_proxy_chain, self, NULL);
  gst_pad_set_chain_list_function_full(internal, live555_src_proxy_chain_list, self, NULL);
  gst_object_unref(internal);
  gst_pad_set_event_function(self->srcpad, live555_src_src_event);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}

/* ------------------------------------------------------------------------ */
/* Registration                                                             */

static gboolean live555_src_plugin_init(GstPlugin* plugin) {
  return GST_ELEMENT_REGISTER(live555src, plugin);
}

/* The built-in copy is registered as a static plugin, which replaces the
 * factory of an installed plugin module in the registry: the module is then
 * never loaded into this process. Where it was loaded already (an element
 * made before the library registered), its type holds the name and its
 * element, the same code, is used instead of clashing with it. */
static gpointer live555_src_register_once(gpointer data) {
  GstElementFactory* factory;
  (void)data;
  if (g_type_from_name("GstLive555Src") != 0 && !live555_src_type_is_ours) {
    factory = gst_element_factory_find("live555src");
    if (factory) gst_object_unref(factory);
    return GINT_TO_POINTER(factory != NULL);
  }
  return GINT_TO_POINTER(gst_plugin_register_static(
      GST_VERSION_MAJOR, GST_VERSION_MINOR, "qolive555src", "RTSP video source (built in)",
      live555_src_plugin_init, QO_VERSION, "Proprietary", "libqosdkmm", "qosdkmm", "qosdkmm"));
}

gboolean qo_live555src_register_static(void) {
  static GOnce once = G_ONCE_INIT;
  g_once(&once, live555_src_register_once, NULL);
  return GPOINTER_TO_INT(once.retval);
}
