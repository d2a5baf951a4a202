/*
 * Moves the dialog's controls through finding clients, inspecting the selected one, planning an
 * edit and applying it after consent. press stores a plan and puts up its summary;
 * answerConfirmation takes both away and, on a yes, hands the write to runTask. The outcome comes
 * back through post to applied, which checks the clients again. client_ and plan_ carry the choice
 * and the pending edit between these steps.
 */
#include "companion-e2ee/cmd/tw-link/window/mcp_dialog.h"

#include <algorithm>

#include "companion-e2ee/cmd/tw-link/text_trim.h"

namespace twlink {

std::shared_ptr<mcpDialog> mcpDialog::open(mcpDialogOptions options) {
  // The constructor is private, so make_shared can't reach it. Shared ownership is needed for
  // weak_from_this in answerConfirmation.
  std::shared_ptr<mcpDialog> dialog(new mcpDialog(std::move(options)));
  if (!dialog->options_.executable) {
    dialog->controls_.result =
        "TW-Link-Programmpfad nicht verfügbar: " +
        std::string(TrimSpace(dialog->options_.executable.error().Message()));
  }
  dialog->refresh();
  return dialog;
}

void mcpDialog::refresh() {
  base::Result<std::vector<mcpconfig::Client>> found = options_.discover();
  // A failed discovery keeps the earlier list and selection but turns both buttons off.
  if (!found) {
    controls_.status = found.error().Message();
    controls_.registerEnabled = false;
    controls_.removeEnabled = false;
    return;
  }
  clients_ = std::move(*found);
  // The selection is carried over by label because positions can shift: with B selected in A, B, a
  // new list X, A, B moves the index from 1 to 2. If the label is gone, the first client is taken.
  std::string previous;
  if (controls_.selected >= 0 &&
      static_cast<size_t>(controls_.selected) < controls_.labels.size()) {
    previous = controls_.labels[static_cast<size_t>(controls_.selected)];
  }
  controls_.labels.clear();
  for (const mcpconfig::Client& client : clients_) controls_.labels.push_back(client.Label);
  if (controls_.labels.empty()) return;
  const auto kept = std::find(controls_.labels.begin(), controls_.labels.end(), previous);
  const std::string label = kept != controls_.labels.end() ? previous : controls_.labels.front();
  select(label);
}

void mcpDialog::select(std::string_view label) {
  // Cleared first, so that each early return below leaves nothing to press.
  controls_.registerEnabled = false;
  controls_.removeEnabled = false;
  client_.reset();
  const auto found = std::find_if(clients_.begin(), clients_.end(),
                                  [&](const mcpconfig::Client& c) { return c.Label == label; });
  if (found == clients_.end()) return;
  // The position in clients_ also fits labels, since refresh fills both in the same order.
  controls_.selected = static_cast<int>(found - clients_.begin());
  client_ = *found;
  if (!found->Detected) {
    controls_.status = found->Detection;
    return;
  }
  const base::Result<std::string>& executable = options_.executable;
  base::Result<mcpconfig::Inspection> inspection =
      mcpconfig::Inspect(*found, executable ? *executable : std::string());
  if (!inspection) {
    controls_.status = found->Detection + "\n" + inspection.error().Message();
    return;
  }
  controls_.status =
      found->Detection + "\n" + inspection->Text + "\nBenutzerkonfiguration: " + found->Path;
  // An entry that exists and is "current" can be removed but not registered again; one that exists
  // in another state allows both.
  controls_.registerEnabled = executable.has_value() && inspection->State != "current";
  controls_.removeEnabled = inspection->Exists;
}

void mcpDialog::press(std::string_view action) {
  // A disabled button does nothing, which also keeps a second write from starting while one runs.
  const bool enabled = action == "register" ? controls_.registerEnabled : controls_.removeEnabled;
  if (!enabled || !client_ || !options_.executable || controls_.confirmation) return;
  base::Result<mcpconfig::Plan> plan = mcpconfig::Prepare(*client_, *options_.executable, action);
  if (!plan) {
    controls_.result = plan.error().Message();
    return;
  }
  if (!plan->Changed) {
    controls_.result = std::string(kMCPNoChange);
    return;
  }
  mcpConfirmation confirmation;
  confirmation.action = std::string(action);
  confirmation.summary = plan->Summary;
  confirmation.confirm =
      action == "register" ? std::string(kMCPRegister) : std::string("Registrierung entfernen");
  controls_.confirmation = std::move(confirmation);
  // The plan itself is kept, so the edit applied later is the one summarised here and not a newly
  // prepared one.
  plan_ = std::move(*plan);
}

void mcpDialog::answerConfirmation(bool confirmed) {
  if (!controls_.confirmation || !plan_) return;
  // Summary and plan are taken out before anything else happens, so a second answer stops at the
  // check above.
  const std::string shown = controls_.confirmation->summary;
  controls_.confirmation.reset();
  mcpconfig::Plan plan = std::move(*plan_);
  plan_.reset();
  if (!confirmed) {
    controls_.result = std::string(kMCPCancelled);
    return;
  }
  controls_.registerEnabled = false;
  controls_.removeEnabled = false;
  // The choice is locked along with the buttons because select would turn them on again. applied
  // unlocks it, and its refresh works the buttons out anew.
  controls_.choiceEnabled = false;
  std::weak_ptr<mcpDialog> self = weak_from_this();
  // The task owns the plan, the summary and a copy of post, so it can run without the dialog. The
  // weak pointer is locked in the posted step, where the controls may be touched.
  options_.runTask([self, post = options_.post, plan = std::move(plan), shown] {
    // Only the summary the person saw is agreed to.
    auto result = std::make_shared<base::Result<mcpconfig::Result>>(
        mcpconfig::Apply(&plan, [&shown](const std::string& summary) { return summary == shown; }));
    post([self, result] {
      if (std::shared_ptr<mcpDialog> dialog = self.lock()) dialog->applied(*result);
    });
  });
}

void mcpDialog::applied(const base::Result<mcpconfig::Result>& result) {
  controls_.choiceEnabled = true;
  if (!result) {
    controls_.result = result.error().Message();
  } else {
    controls_.result = std::string(kMCPSaved);
    if (!result->Backup.empty()) controls_.result += "\nSicherung: " + result->Backup;
  }
  // Runs after a failure too, so the status reflects what is on disk now. The result text
  // survives, as refresh and select write to status instead.
  refresh();
}

}  // namespace twlink
