#pragma once

// Records that other areas own and the task model carries under its own names: the burn-in
// options (subtitle_burn), the pre-analysis records (pre_analysis) and the port through which
// refinement streams its pieces (subtitle_refine).

#include "commands/pre_analysis/pre_analysis_records.h"
#include "commands/subtitle_burn/burn_in_options.h"
#include "commands/subtitle_refine/streaming_progress_reporter.h"

namespace tarnwick::commands::ai_subtitles {

using subtitle_burn::BurnInAudioMode;
using subtitle_burn::BurnInContainer;
using subtitle_burn::BurnInEncoderPreset;
using subtitle_burn::BurnInFontSource;
using subtitle_burn::BurnInOptions;
using subtitle_burn::BurnInQuality;
using subtitle_burn::BurnInQualityMode;
using subtitle_burn::BurnInStyle;
using subtitle_burn::BurnInStyleBackground;
using subtitle_burn::BurnInStylePosition;
using subtitle_burn::BurnInStyleSize;
using subtitle_burn::BurnInVideoCodec;
using subtitle_burn::default_audio_bitrate;
using subtitle_burn::default_box_color;
using subtitle_burn::default_outline_color;
using subtitle_burn::default_primary_color;
using subtitle_burn::default_shadow_color;
using subtitle_burn::display_name;

using pre_analysis::ContentSummary;
using pre_analysis::glossary_prompt_json;
using pre_analysis::GlossaryItem;
using pre_analysis::PreAnalysisOutput;
using pre_analysis::SpeakerProfile;
using pre_analysis::speakers_prompt_json;
using pre_analysis::TWROutput;

using subtitle_refine::StreamingProgressReporter;

}  // namespace tarnwick::commands::ai_subtitles
