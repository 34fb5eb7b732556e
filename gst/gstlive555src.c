/* live555src: an RTSP client source behind one always-present "src" pad.
 *
 * Layout: [ rtspsrc ] -> [ depayloader ] -> ghost "src". The inner rtspsrc is
 * created on NULL->READY and removed on READY->NULL; the depayloader is
 * created when rtspsrc exposes the video stream (its encoding name picks
 * rtph264depay, rtph265depay or rtpjpegdepay), and the ghost pad is pointed
 * at it then. Everything inside can be torn down and rebuilt with
 * live555_src_teardown_inner() / live555_src_build_inner() while the ghost
 * pad, and with it the downstream link, stays.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <string.h>

#include "gstlive555src.h"

GST_DEBUG_CATEGORY_STATIC(gst_live555_src_debug);
#define GST_CAT_DEFAULT gst_live555_src_debug

/* The plugin module and the copy built into libqosdkmm register distinct
 * GTypes, so both can end up in one process without a type-name clash. */
#ifdef QO_LIVE555SRC_PLUGIN
#define LIVE555_SRC_TYPE_NAME "GstLive555Src"
#else
#define LIVE555_SRC_TYPE_NAME "QoStaticLive555Src"
#endif

#define LIVE555_SRC_VERSION "0.1.0"

/* Seconds from the NTP epoch (1900) to the unix epoch (1970). */
#define NTP_TO_UNIX_OFFSET (G_GUINT64_CONSTANT(2208988800) * GST_SECOND)

#define DEFAULT_LOCATION NULL
#define DEFAULT_MAX_BYTES (512 * 1024)
#define DEFAULT_PROTOCOLS 7
#define PROTOCOLS_MASK 7
/* How long the RTSP connection may stay silent before rtspsrc gives up. */
#define TCP_TIMEOUT_US (G_GUINT64_CONSTANT(5) * G_USEC_PER_SEC)
/* Upper bound for the TEARDOWN exchange when stopping. */
#define TEARDOWN_TIMEOUT_NS (100 * GST_MSECOND)

enum {
  PROP_0,
  PROP_LOCATION,
  PROP_MAX_BYTES,
  PROP_PROTOCOLS,
  PROP_EOS,
};

struct _GstLive555Src {
  GstBin parent;

  GstPad* srcpad; /* ghost pad, lives as long as the element */
  GstCaps* unix_ts_caps;

  GMutex lock; /* guards everything below except the atomics */
  gchar* location;
  gint max_bytes;
  gint protocols;
  GstElement* rtspsrc; /* owned by the bin */
  GstElement* depay;   /* owned by the bin */
  gint video_stream;   /* index of the selected stream, -1 = none yet */
  gboolean shutting_down;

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

static gpointer parent_class = NULL;

static void gst_live555_src_class_init(gpointer klass, gpointer data);
static void gst_live555_src_init(GTypeInstance* instance, gpointer klass);

GType gst_live555_src_get_type(void) {
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType t = g_type_register_static_simple(
        GST_TYPE_BIN, g_intern_static_string(LIVE555_SRC_TYPE_NAME), sizeof(GstLive555SrcClass),
        gst_live555_src_class_init, sizeof(GstLive555Src), gst_live555_src_init, 0);
    g_once_init_leave(&type_id, t);
  }
  return type_id;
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

static gboolean live555_src_drop_ntp_meta(GstBuffer* buf, GstMeta** meta, gpointer user_data) {
  (void)buf;
  (void)user_data;
  if (live555_src_is_ntp_meta(*meta)) *meta = NULL; /* removes it */
  return TRUE;
}

static gboolean live555_src_convert_meta(GstBuffer** buf, guint idx, gpointer user_data) {
  GstLive555Src* self = GST_LIVE555_SRC(user_data);
  gpointer state = NULL;
  GstMeta* m;
  GstClockTime ts = 0, duration = GST_CLOCK_TIME_NONE;
  (void)idx;

  /* A frame put together from several packets carries one meta per packet;
   * the first is the frame's. */
  while (
      (m = gst_buffer_iterate_meta_filtered(*buf, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE))) {
    if (live555_src_is_ntp_meta(m)) {
      ts = ((GstReferenceTimestampMeta*)m)->timestamp;
      duration = ((GstReferenceTimestampMeta*)m)->duration;
      break;
    }
  }
  if (!m) return TRUE;

  *buf = gst_buffer_make_writable(*buf);
  gst_buffer_foreach_meta(*buf, live555_src_drop_ntp_meta, NULL);
  /* An NTP time before 1970 is no wall-clock time: leave no meta. */
  if (ts >= NTP_TO_UNIX_OFFSET)
    gst_buffer_add_reference_timestamp_meta(*buf, self->unix_ts_caps, ts - NTP_TO_UNIX_OFFSET,
                                            duration);
  return TRUE;
}

static GstPadProbeReturn live555_src_depay_probe(GstPad* pad, GstPadProbeInfo* info,
                                                 gpointer user_data) {
  (void)pad;
  /* Once end-of-stream is requested nothing from the server passes any more.
   * Dropped here, at the depayloader's source pad, the server stream's
   * buffers and events never reach the ghost pad, which carries only our
   * own end from then on. */
  if (g_atomic_int_get(&GST_LIVE555_SRC(user_data)->eos_requested)) return GST_PAD_PROBE_DROP;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    live555_src_convert_meta(&buf, 0, user_data);
    GST_PAD_PROBE_INFO_DATA(info) = buf;
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    list = gst_buffer_list_make_writable(list);
    gst_buffer_list_foreach(list, live555_src_convert_meta, user_data);
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

/* ------------------------------------------------------------------------ */
/* Inner rtspsrc and depayloader                                            */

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
  encoding = gst_structure_get_string(s, "encoding-name");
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
    factory = live555_src_depay_for(
        gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name"));
  GST_DEBUG_OBJECT(self, "rtspsrc pad %s:%s with caps %" GST_PTR_FORMAT, GST_DEBUG_PAD_NAME(pad),
                   caps);
  if (caps) gst_caps_unref(caps);
  if (!factory) return;

  g_mutex_lock(&self->lock);
  if (self->shutting_down || self->rtspsrc != rtspsrc || self->depay) {
    g_mutex_unlock(&self->lock);
    return;
  }
  depay = gst_element_factory_make(factory, NULL);
  if (!depay) {
    g_mutex_unlock(&self->lock);
    GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, ("Missing element '%s'", factory), (NULL));
    return;
  }
  self->depay = depay;
  gst_bin_add(GST_BIN(self), depay);
  g_mutex_unlock(&self->lock);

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
  self->rtspsrc = rtspsrc;
  g_mutex_unlock(&self->lock);

  g_signal_connect(rtspsrc, "select-stream", G_CALLBACK(live555_src_select_stream), self);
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
  depay = self->depay;
  self->rtspsrc = NULL;
  self->depay = NULL;
  self->video_stream = -1;
  g_mutex_unlock(&self->lock);

  gst_ghost_pad_set_target(GST_GHOST_PAD(self->srcpad), NULL);
  if (rtspsrc) {
    g_signal_handlers_disconnect_by_data(rtspsrc, self);
    gst_element_set_state(rtspsrc, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), rtspsrc);
  }
  if (depay) {
    gst_element_set_state(depay, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(self), depay);
  }
}

/* ------------------------------------------------------------------------ */
/* GstElement / GObject                                                     */

static GstStateChangeReturn gst_live555_src_change_state(GstElement* element,
                                                         GstStateChange transition) {
  GstLive555Src* self = GST_LIVE555_SRC(element);
  GstStateChangeReturn ret;

  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!live555_src_build_inner(self)) return GST_STATE_CHANGE_FAILURE;
      break;
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      g_atomic_int_set(&self->playing, 0);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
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
    return ret;
  }

  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      /* Live: nothing to preroll. */
      ret = GST_STATE_CHANGE_NO_PREROLL;
      break;
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
      g_atomic_int_set(&self->playing, 1);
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
        g_atomic_int_set(&self->eos_requested, 1);
        live555_src_push_eos(self);
      } else if (GST_STATE(self) < GST_STATE_PAUSED) {
        /* Only a request that has not gone out yet can be taken back. */
        g_atomic_int_set(&self->eos_requested, 0);
      }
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
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_live555_src_finalize(GObject* object) {
  GstLive555Src* self = GST_LIVE555_SRC(object);

  g_free(self->location);
  gst_caps_unref(self->unix_ts_caps);
  g_mutex_clear(&self->lock);
  g_mutex_clear(&self->eos_lock);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_live555_src_class_init(gpointer klass, gpointer data) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);

  (void)data;
  parent_class = g_type_class_peek_parent(klass);
  GST_DEBUG_CATEGORY_INIT(gst_live555_src_debug, "live555src", 0, "RTSP video source");

  gobject_class->set_property = gst_live555_src_set_property;
  gobject_class->get_property = gst_live555_src_get_property;
  gobject_class->finalize = gst_live555_src_finalize;

  g_object_class_install_property(
      gobject_class, PROP_LOCATION,
      g_param_spec_string("location", "Location",
                          "rtsp:// URL of the stream; user and password may be given as "
                          "rtsp://user:password@host[:port]/path. Read when the element goes "
                          "from NULL to READY.",
                          DEFAULT_LOCATION, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property(
      gobject_class, PROP_MAX_BYTES,
      g_param_spec_int("max-bytes", "Maximum buffered bytes",
                       "Most data (bytes) the network layer may hold for the stream before it is "
                       "read: the kernel receive buffer of each UDP socket. 0 = system default. "
                       "Frames themselves are not queued: each goes downstream once complete.",
                       0, G_MAXINT, DEFAULT_MAX_BYTES, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property(
      gobject_class, PROP_PROTOCOLS,
      g_param_spec_int("protocols", "Protocols",
                       "Allowed lower transports, bitwise or of 1 (UDP), 2 (UDP multicast) and 4 "
                       "(TCP, interleaved in the RTSP connection); they are tried in that order. "
                       "0 = all of them.",
                       0, PROTOCOLS_MASK, DEFAULT_PROTOCOLS,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property(
      gobject_class, PROP_EOS,
      g_param_spec_boolean("eos", "End of stream",
                           "Write TRUE to end the stream: end-of-stream is sent downstream at "
                           "once (also when no server stream is set up yet) and nothing follows "
                           "it. It waits only for a buffer that downstream is holding up. Reset "
                           "when the element goes back to READY.",
                           FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "RTSP video source", "Source/Network",
                                        "Receives an H.264, H.265 or JPEG video stream from an "
                                        "RTSP server and outputs its elementary stream",
                                        "qosdkmm developers");
  element_class->change_state = GST_DEBUG_FUNCPTR(gst_live555_src_change_state);
}

static void gst_live555_src_init(GTypeInstance* instance, gpointer klass) {
  GstLive555Src* self = GST_LIVE555_SRC(instance);
  GstPadTemplate* templ = gst_static_pad_template_get(&src_template);

  (void)klass;
  g_mutex_init(&self->lock);
  g_mutex_init(&self->eos_lock);
  self->location = g_strdup(DEFAULT_LOCATION);
  self->max_bytes = DEFAULT_MAX_BYTES;
  self->protocols = DEFAULT_PROTOCOLS;
  self->video_stream = -1;
  self->unix_ts_caps = gst_caps_new_empty_simple("timestamp/x-unix");

  self->srcpad = gst_ghost_pad_new_no_target_from_template("src", templ);
  gst_object_unref(templ);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);

  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}

/* ------------------------------------------------------------------------ */
/* Registration                                                             */

gboolean qo_live555src_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "live555src", GST_RANK_NONE, GST_TYPE_LIVE555_SRC);
}

/* The built-in copy always wins, so the library runs the element it was
 * built with. An installed plugin module may already have put "live555src"
 * into the registry; registering replaces that factory, and as the GType
 * names differ, loading the module later still does not clash. */
static gpointer live555_src_register_once(gpointer data) {
  (void)data;
  return GINT_TO_POINTER(gst_plugin_register_static(
      GST_VERSION_MAJOR, GST_VERSION_MINOR, "qolive555src", "RTSP video source (built in)",
      qo_live555src_register, LIVE555_SRC_VERSION, "Proprietary", "libqosdkmm", "qosdkmm",
      "qosdkmm"));
}

gboolean qo_live555src_register_static(void) {
  static GOnce once = G_ONCE_INIT;
  g_once(&once, live555_src_register_once, NULL);
  return GPOINTER_TO_INT(once.retval);
}
