#include "tw_file_explorer/transfer_table.h"

#include <algorithm>
#include <cmath>

#include "base/uilayer/ui_layer.h"
#include "tw_file_explorer/explorer_theme.h"
#include "tw_file_explorer/pane_model.h"

namespace tw_file_explorer {
namespace {

size_t ListSize(const std::optional<std::vector<std::string>>& list) {
  return list ? list->size() : 0;
}

}  // namespace

bool isWormholeJob(const TransferRow& job) { return job.transport == "wormhole"; }

bool jobFinished(const TransferRow& job) {
  return job.state == "completed" || job.state == "failed";
}

std::optional<double> progressValue(const TransferRow& job) {
  if (job.state == "completed") return 1.0;
  const auto total = static_cast<double>(job.total);
  if (total > 0) return std::clamp(static_cast<double>(job.bytes) / total, 0.0, 1.0);
  return std::nullopt;
}

std::string summary(const TransferRow& job) {
  if (job.error) return *job.error;
  if (job.state == "waiting" && job.code) return "Code: " + *job.code;
  if (job.state == "completed") {
    std::string out = "Abgeschlossen";
    if (job.report) {
      if (size_t skipped = ListSize(job.report->skipped); skipped >= 1) {
        out += " · " + std::to_string(skipped) + " übersprungen";
      }
      if (size_t warnings = ListSize(job.report->warnings); warnings >= 1) {
        out += " · " + std::to_string(warnings) + " Hinweise";
      }
    }
    return out;
  }
  return formatSize(static_cast<double>(job.bytes)) + " · " + formatSize(std::round(job.speed)) +
         "/s";
}

std::string directionText(const TransferRow& job) {
  const bool remote = job.side == "remote";
  if (isWormholeJob(job)) {
    return std::string("Wormhole · ") + (remote ? "Remote" : "Lokal") + " " +
           (job.direction == "send" ? "↑" : "↓");
  }
  return remote ? "Lokal → Remote" : "Remote → Lokal";
}

std::string jobName(const TransferRow& job) { return job.name.value_or("Dateiauswahl"); }

std::string warningsTooltip(const TransferRow& job) {
  std::string out;
  if (!job.report || !job.report->warnings) return out;
  for (const auto& w : *job.report->warnings) {
    if (!out.empty()) out += "\n";
    out += w;
  }
  return out;
}

void drawTransferTable(const TransferTableInputs& in) {
  const ExplorerTheme& t = ExplorerColors::of().theme();
  const float width = ImGui::GetContentRegionAvail().x;
  // Header row.
  drawIcon(Icon::transfer, 16, uilayer::Rgb(t.accent));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  uilayer::TextIn(uilayer::fonts().bold, "Übertragungen");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  uilayer::TextColored(uilayer::Rgb(t.muted), std::to_string(in.jobs.size()) + " Vorgänge");
  const std::string clear = "Abgeschlossene entfernen";
  const float clearWidth =
      ImGui::CalcTextSize(clear.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), width - clearWidth));
  ImGui::PushStyleColor(ImGuiCol_Text, uilayer::Rgb(t.accent));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
  if (uilayer::Button("clear-finished", clear)) {
    if (in.onClearFinished) in.onClearFinished();
  }
  ImGui::PopStyleColor(2);
  ImGui::Separator();

  const float body = static_cast<float>(in.bodyHeight);
  ImGui::BeginChild(uilayer::Key("", "transfer-list").c_str(), ImVec2(width, body), false);
  if (in.jobs.empty()) {
    const std::string hint =
        "Dateien oder Ordner auswählen und in die gewünschte Richtung übertragen.";
    const ImVec2 size = ImGui::CalcTextSize(hint.c_str());
    ImGui::SetCursorPos(
        ImVec2(std::max(0.0f, (width - size.x) / 2), std::max(0.0f, (body - size.y) / 2)));
    uilayer::TextColored(uilayer::Rgb(t.muted), hint);
  }
  for (size_t i = 0; i < in.jobs.size(); ++i) {
    const TransferRow& job = in.jobs[i];
    const std::string& jobId = job.job;
    ImGui::PushID(static_cast<int>(i));
    const float rowY = ImGui::GetCursorPosY();
    const float lineY = rowY + 4;
    ImGui::SetCursorPos(ImVec2(4, lineY));
    uilayer::TextEllipsis(jobName(job), 205);
    ImGui::SetCursorPos(ImVec2(4 + 205 + 8, lineY));
    uilayer::TextEllipsis(directionText(job), 120, uilayer::Rgb(t.muted));
    // The free width goes to the bar.
    const bool wormhole = isWormholeJob(job);
    const float buttons = (wormhole ? 2 : 1) * (ImGui::GetFrameHeight() + 6);
    const float barX = 4 + 205 + 8 + 120 + 8;
    const float barWidth = std::max(20.0f, width - barX - 18 - 260 - buttons - 8);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    (void)origin;
    ImGui::SetCursorPos(ImVec2(barX, lineY + (ImGui::GetTextLineHeight() - 9) / 2));
    const ImVec2 barAt = ImGui::GetCursorScreenPos();
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddRectFilled(barAt, ImVec2(barAt.x + barWidth, barAt.y + 9), uilayer::Rgb(t.neutralButton),
                     4.5f);
    const auto value = progressValue(job);
    if (value) {
      d->AddRectFilled(barAt, ImVec2(barAt.x + barWidth * static_cast<float>(*value), barAt.y + 9),
                       uilayer::Rgb(t.primaryButton), 4.5f);
    } else {
      // A running bar without a fill level: a short piece that moves along.
      const float phase = static_cast<float>(std::fmod(ImGui::GetTime(), 1.6) / 1.6);
      const float piece = barWidth * 0.25f;
      const float x0 = barAt.x + (barWidth + piece) * phase - piece;
      d->AddRectFilled(ImVec2(std::max(barAt.x, x0), barAt.y),
                       ImVec2(std::min(barAt.x + barWidth, x0 + piece), barAt.y + 9),
                       uilayer::Rgb(t.primaryButton), 4.5f);
    }
    ImGui::Dummy(ImVec2(barWidth, 9));
    uilayer::Record("transfer-progress-" + jobId, value ? std::to_string(*value) : "", true);
    // The status text.
    ImGui::SetCursorPos(ImVec2(barX + barWidth + 18, lineY));
    const bool failed = job.error.has_value();
    const std::string status = summary(job);
    uilayer::TextEllipsis(status, 260, failed ? uilayer::Rgb(t.error) : uilayer::Rgb(t.muted));
    const std::string tip = warningsTooltip(job);
    uilayer::Record("transfer-status-" + jobId, status, true, tip, failed);
    uilayer::Tooltip(tip);
    float bx = barX + barWidth + 18 + 260 + 6;
    const float s = ImGui::GetFrameHeight();
    if (wormhole) {
      ImGui::SetCursorPos(ImVec2(bx, rowY + 1));
      const ImVec2 at = ImGui::GetCursorScreenPos();
      if (uilayer::Button("transfer-details-" + jobId, "", true,
                          "Wormhole-Code und Sicherheitsprüfung anzeigen", ImVec2(s, s))) {
        if (in.onShowWormholeDetails) in.onShowWormholeDetails(job);
      }
      drawIconAt(d, Icon::key, ImVec2(at.x + (s - 14) / 2, at.y + (s - 14) / 2), 14,
                 uilayer::Rgb(t.accent));
      bx += s + 6;
    }
    ImGui::SetCursorPos(ImVec2(bx, rowY + 1));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool cancellable = !jobFinished(job);
    if (uilayer::Button("transfer-cancel-" + jobId, "", cancellable, "Übertragung abbrechen",
                        ImVec2(s, s))) {
      if (in.onCancel) in.onCancel(job);
    }
    drawIconAt(d, Icon::close, ImVec2(at.x + (s - 12) / 2, at.y + (s - 12) / 2), 12,
               cancellable ? uilayer::Rgb(t.bodyText) : uilayer::Rgb(t.muted, 120));
    ImGui::SetCursorPos(ImVec2(0, rowY + s + 6));
    ImGui::PopID();
  }
  ImGui::EndChild();
}

void drawTransferButton(const TransferButtonInputs& in, ImVec2 size) {
  const ExplorerTheme& t = ExplorerColors::of().theme();
  const ImU32 fill = in.primary ? uilayer::Rgb(t.primaryButton) : uilayer::Rgb(t.neutralButton);
  const ImU32 content = in.primary ? uilayer::Rgb(t.primaryContent) : uilayer::Rgb(t.bodyText);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
  ImGui::BeginDisabled(!in.enabled);
  const bool pressed = ImGui::Button(uilayer::Key("", in.id).c_str(), size);
  ImGui::EndDisabled();
  ImGui::PopStyleColor(3);
  uilayer::Record(in.id, in.label, in.enabled);
  uilayer::log().addText("Übertragen");
  if (pressed && in.enabled && in.onPressed) in.onPressed();
  ImDrawList* d = ImGui::GetWindowDrawList();
  const ImU32 c = in.enabled ? content : (content & 0x00FFFFFF) | (110u << 24);
  drawIconAt(d, in.icon, ImVec2(at.x + (size.x - 26) / 2, at.y + 10), 26, c);
  ImFont* bold = uilayer::fonts().bold != nullptr ? uilayer::fonts().bold : ImGui::GetFont();
  ImFont* small = uilayer::fonts().small != nullptr ? uilayer::fonts().small : ImGui::GetFont();
  const ImVec2 caption = bold->CalcTextSizeA(bold->FontSize, 1e9f, 0, "Übertragen");
  d->AddText(bold, bold->FontSize, ImVec2(at.x + (size.x - caption.x) / 2, at.y + 42), c,
             "Übertragen");
  const ImVec2 label = small->CalcTextSizeA(small->FontSize, 1e9f, 0, in.label.c_str());
  d->AddText(small, small->FontSize, ImVec2(at.x + (size.x - label.x) / 2, at.y + 44 + caption.y),
             c, in.label.c_str());
}

}  // namespace tw_file_explorer
