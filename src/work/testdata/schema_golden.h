/*
 * Spells out, as one text constant, the tables, columns and indexes that a fresh work.db should
 * have, so that a schema read back from SQLite can be held against it as plain text. Tables come
 * first and indexes after, both sorted by name, which makes the text independent of the order in
 * which they were created. Columns keep the order they have in their table. Nothing here creates
 * anything: a change to the real schema needs the matching change in this text, at the place where
 * the sorting puts it.
 */
#pragma once
// The schema a new work.db gets: every table with its columns in file order
// (name|type|notnull|default|pk), then every named index (name|table|text).

namespace kesh::work::testdata {

// The default field is SQL text, so a quoted '' is a default of the empty string, while a blank
// field means no default at all. In human_requests an INSERT may leave out kind, which becomes
// 'words', but not question, which is NOT NULL without a default. The last field is the column's
// place in the primary key, counted from 1, with 0 for a column outside it. In attempts task_id is
// 1 and n is 2, so n has to be unique only within its task. exploration_research has 0 throughout:
// no primary key keeps equal rows apart.
inline constexpr const char* kSchemaGolden = R"(table attempts
  task_id|TEXT|1||1
  n|INTEGER|1||2
  session|TEXT|1||0
  agent|TEXT|1||0
  started_at|TEXT|1||0
  lease_expires_at|TEXT|0||0
  ended_at|TEXT|0||0
  outcome|TEXT|0||0
  checkpoint_path|TEXT|1|''|0
  note|TEXT|1|''|0
  checkpoint_branch|TEXT|1|''|0
  checkpoint_sha|TEXT|1|''|0
  kept|INTEGER|1|0|0
  kept_at|TEXT|1|''|0
  ended_by|TEXT|1|''|0
table create_pauses
  idempotency_key|TEXT|0||1
  sentence|TEXT|1||0
  labels|TEXT|1|'[]'|0
  at|TEXT|1||0
  repository|TEXT|1|''|0
table events
  id|INTEGER|0||1
  at|TEXT|1||0
  kind|TEXT|1||0
  task_id|TEXT|1||0
  actor|TEXT|1||0
  data|TEXT|1|'{}'|0
table exploration_events
  id|INTEGER|0||1
  exploration_id|TEXT|1||0
  at|TEXT|1||0
  kind|TEXT|1||0
  actor|TEXT|1||0
  data|TEXT|1|'{}'|0
table exploration_research
  exploration_id|TEXT|1||0
  round_n|INTEGER|1||0
  topic|TEXT|1||0
  ref|TEXT|1||0
  helper_run|TEXT|1|''|0
  at|TEXT|1||0
table exploration_rounds
  exploration_id|TEXT|1||1
  n|INTEGER|1||2
  session|TEXT|1||0
  started_at|TEXT|1||0
  ended_at|TEXT|0||0
  stated|TEXT|1|''|0
  pr_url|TEXT|1|''|0
  document_version|TEXT|1|''|0
  poster_version|TEXT|1|''|0
table explorations
  id|TEXT|0||1
  title|TEXT|1||0
  question|TEXT|1|''|0
  state|TEXT|1|'open'|0
  repository|TEXT|1||0
  repository_key|TEXT|1|''|0
  document_ref|TEXT|1|''|0
  poster_ref|TEXT|1|''|0
  created_by_session|TEXT|1|''|0
  created_by_agent|TEXT|1|''|0
  created_at|TEXT|1||0
  updated_at|TEXT|1||0
  shelved_at|TEXT|0||0
  shelve_words|TEXT|1|''|0
  reopened_at|TEXT|0||0
  handed_at|TEXT|0||0
  handoff_ref|TEXT|1|''|0
  hand_words|TEXT|1|''|0
table fold_suggestions
  id|INTEGER|0||1
  repository_key|TEXT|1||0
  kind|TEXT|1||0
  survivor|TEXT|1|''|0
  members|TEXT|1|'[]'|0
  across_agents|INTEGER|1|0|0
  sweep_id|TEXT|1|''|0
  made_at|TEXT|1||0
  dismissed_at|TEXT|0||0
  superseded_at|TEXT|0||0
  done_at|TEXT|0||0
table human_requests
  id|INTEGER|0||1
  task_id|TEXT|0||0
  question|TEXT|1||0
  asked_by_session|TEXT|1||0
  asked_at|TEXT|1||0
  answer|TEXT|0||0
  answered_at|TEXT|0||0
  answered_via|TEXT|0||0
  relayed_by_session|TEXT|1|''|0
  kind|TEXT|1|'words'|0
  options|TEXT|1|''|0
  recommended|TEXT|1|''|0
  answer_options|TEXT|1|''|0
  answered_by|TEXT|1|''|0
  addressee|TEXT|0||0
  satisfied_by_url|TEXT|0||0
  satisfied_by_repo|TEXT|0||0
  satisfied_by_number|TEXT|0||0
  satisfied_by_state|TEXT|0||0
  event_at|TEXT|0||0
  event_sha|TEXT|0||0
  rule_key|TEXT|1|''|0
  ask_agent|TEXT|1|''|0
  rule_id|TEXT|0||0
  step_plan|TEXT|0||0
  step_key|TEXT|0||0
  told_session|TEXT|1|''|0
  told_at|TEXT|0||0
  told_how|TEXT|1|''|0
  told_why|TEXT|1|''|0
  prepared|TEXT|1|''|0
  prepared_by|TEXT|1|''|0
table issue_cache
  repository_key|TEXT|1||1
  number|INTEGER|1||2
  node_id|TEXT|1|''|0
  url|TEXT|1|''|0
  state|TEXT|1||0
  state_reason|TEXT|1|''|0
  title|TEXT|1||0
  body|TEXT|1|''|0
  labels|TEXT|1|'[]'|0
  assignees|TEXT|1|'[]'|0
  author|TEXT|1|''|0
  updated_at|TEXT|1||0
  seen_at|TEXT|1||0
  missing_since|TEXT|0||0
  comments|INTEGER|1|0|0
  closed_by|TEXT|1|''|0
  closed_at|TEXT|1|''|0
  created_at|TEXT|1|''|0
  marker_repo|TEXT|1|''|0
table issue_outbox
  id|INTEGER|0||1
  task_id|TEXT|1||0
  repository_key|TEXT|1||0
  op|TEXT|1||0
  payload|TEXT|1|'{}'|0
  idempotency_key|TEXT|1||0
  tries|INTEGER|1|0|0
  tried_at|TEXT|0||0
  next_at|TEXT|1||0
  last_error|TEXT|1|''|0
  parked_at|TEXT|0||0
  done_at|TEXT|0||0
  made_at|TEXT|1||0
  started_at|TEXT|0||0
table journal
  seq|INTEGER|0||1
  at|TEXT|1||0
  kind|TEXT|1||0
  entity|TEXT|1|''|0
  entity_rev|INTEGER|1|0|0
  by|TEXT|1||0
  detail|TEXT|1|''|0
table meta
  key|TEXT|0||1
  value|TEXT|1||0
table mirror_identity
  id|INTEGER|0||1
  machine|TEXT|1|''|0
  login|TEXT|1|''|0
  read_at|TEXT|1|''|0
table mirror_repos
  repository_key|TEXT|0||1
  level|TEXT|1|''|0
  file_reason|TEXT|1|''|0
  main_checkout|TEXT|1|''|0
  read_at|TEXT|1||0
  gate_reason|TEXT|1|''|0
  gated_at|TEXT|0||0
  etag|TEXT|1|''|0
  since|TEXT|1|''|0
  since_cursor|INTEGER|1|0|0
  polled_at|TEXT|0||0
  full_read_at|TEXT|0||0
  full_cursor|INTEGER|1|0|0
  poll_error|TEXT|1|''|0
  poll_error_at|TEXT|0||0
  store|TEXT|1|''|0
  target_key|TEXT|1|''|0
table mirror_targets
  target_key|TEXT|0||1
  gate_reason|TEXT|1|'pending'|0
  gated_at|TEXT|0||0
  etag|TEXT|1|''|0
  since|TEXT|1|''|0
  since_cursor|INTEGER|1|0|0
  polled_at|TEXT|0||0
  full_read_at|TEXT|0||0
  full_cursor|INTEGER|1|0|0
  poll_error|TEXT|1|''|0
  poll_error_at|TEXT|0||0
table model_attempts
  day|TEXT|1||1
  purpose|TEXT|1||2
  attempts|INTEGER|1||0
table plan_edges
  plan_id|TEXT|1||1
  step_key|TEXT|1||2
  after_key|TEXT|1||3
table plan_events
  id|INTEGER|0||1
  plan_id|TEXT|1||0
  at|TEXT|1||0
  kind|TEXT|1||0
  actor|TEXT|1||0
  data|TEXT|1|'{}'|0
table plan_steps
  plan_id|TEXT|1||1
  key|TEXT|1||2
  kind|TEXT|1||0
  title|TEXT|1||0
  brief|TEXT|1|''|0
  lane|TEXT|1|''|0
  question|TEXT|1|''|0
  expected|TEXT|1|''|0
  check_url|TEXT|1|''|0
  check_state|TEXT|1|''|0
  position|INTEGER|1||0
  removed_at|TEXT|0||0
  task_id|TEXT|0||0
  request_id|INTEGER|0||0
  supplied_ref|TEXT|0||0
  supplied_by|TEXT|0||0
  supplied_at|TEXT|0||0
  supplied_basis|TEXT|0||0
  observed_session|TEXT|0||0
  observed_helper|TEXT|0||0
  observed_at|TEXT|0||0
  reached_at|TEXT|0||0
  created_at|TEXT|1||0
  updated_at|TEXT|1||0
  details|TEXT|1|''|0
  acceptance|TEXT|1|''|0
  size|TEXT|1|''|0
table plans
  id|TEXT|0||1
  title|TEXT|1||0
  goal|TEXT|1|''|0
  done_when|TEXT|1|''|0
  state|TEXT|1|'draft'|0
  repository|TEXT|1||0
  repository_key|TEXT|1|''|0
  created_by_session|TEXT|1|''|0
  created_by_agent|TEXT|1|''|0
  created_at|TEXT|1||0
  updated_at|TEXT|1||0
  started_at|TEXT|0||0
  stopped_at|TEXT|0||0
  stop_reason|TEXT|1|''|0
  exploration_id|TEXT|0||0
  replaces|TEXT|0||0
table prepared_readings
  id|INTEGER|0||1
  task_id|TEXT|1||0
  prepared|TEXT|1||0
  recommended|TEXT|1|''|0
  by_agent|TEXT|1||0
  by_session|TEXT|1||0
  created_at|TEXT|1||0
  question_id|INTEGER|0||0
table receipts
  command_id|TEXT|0||1
  client_id|TEXT|1|'-'|0
  verb|TEXT|1||0
  request_hash|TEXT|1||0
  outcome|TEXT|1||0
  at|TEXT|1||0
  result|TEXT|1|''|0
table schema_version
  version|INTEGER|0||1
  applied_at|TEXT|1||0
table task_addenda
  id|INTEGER|0||1
  task_id|TEXT|1||0
  kind|TEXT|1||0
  title|TEXT|1||0
  summary|TEXT|0||0
  description|TEXT|1|''|0
  acceptance|TEXT|1|''|0
  by_session|TEXT|1|''|0
  by_agent|TEXT|1|''|0
  discovered_from|TEXT|0||0
  from_task|TEXT|0||0
  idempotency_key|TEXT|0||0
  at|TEXT|1||0
  done_at|TEXT|0||0
table task_blocks
  task_id|TEXT|1||1
  blocked_by|TEXT|1||2
  blocked_by_kind|TEXT|1|'task'|3
table task_issue
  task_id|TEXT|0||1
  repository_key|TEXT|1||0
  number|INTEGER|1||0
  node_id|TEXT|1|''|0
  url|TEXT|1|''|0
  state|TEXT|1|''|0
  state_reason|TEXT|1|''|0
  assignee|TEXT|1|''|0
  claim_comment_id|INTEGER|1|0|0
  claim_machine|TEXT|1|''|0
  claim_login|TEXT|1|''|0
  label_state|TEXT|1|''|0
  remote_updated_at|TEXT|1|''|0
  last_synced_at|TEXT|1|''|0
  linked_at|TEXT|1||0
  superseded_by|INTEGER|0||0
  agent_labels|TEXT|1|''|0
  labels_sent_at|TEXT|1|''|0
  duplicate_asked_at|TEXT|1|''|0
  claim_name|TEXT|1|''|0
  filer_agent|TEXT|1|''|0
  filer_mac|TEXT|1|''|0
  claim_read_at|TEXT|1|''|0
  claim_at|TEXT|1|''|0
  words_title|TEXT|1|''|0
  words_body|TEXT|1|''|0
  words_updated_at|TEXT|1|''|0
table task_paths
  task_id|TEXT|1||1
  path|TEXT|1||2
  source|TEXT|1||0
  seen_at|TEXT|1||0
table task_refs
  task_id|TEXT|1||1
  kind|TEXT|1||2
  repo|TEXT|1|''|3
  id|TEXT|1||4
  source|TEXT|1||0
  seen_at|TEXT|1||0
table task_relations
  a|TEXT|1||1
  b|TEXT|1||2
  verdict|TEXT|1||3
  reason|TEXT|1|''|0
  source|TEXT|1|''|0
  by|TEXT|1|''|0
  at|TEXT|1||0
table tasks
  id|TEXT|0||1
  title|TEXT|1||0
  description|TEXT|1|''|0
  acceptance|TEXT|1|''|0
  assignment|TEXT|1||0
  sponsor|TEXT|1||0
  state|TEXT|1||0
  created_by_session|TEXT|1||0
  created_by_agent|TEXT|1|''|0
  discovered_from|TEXT|0||0
  created_at|TEXT|1||0
  updated_at|TEXT|1||0
  reserved_for|TEXT|1|''|0
  summary|TEXT|0||0
  summary_tier|TEXT|0||0
  summary_tried_at|TEXT|0||0
  summary_tries|INTEGER|1|0|0
  repository|TEXT|0||0
  filer_repository|TEXT|0||0
  filer_runtime|TEXT|0||0
  filer_definition|TEXT|0||0
  filer_machine|TEXT|0||0
  repository_key|TEXT|0||0
  folded_into|TEXT|0||0
  drafted_by|TEXT|0||0
  release_due_at|TEXT|0||0
  drafted_from|TEXT|1|''|0
table worker_slots
  id|TEXT|0||1
  coordinator_session|TEXT|1||0
  coordinator_agent|TEXT|1|''|0
  repository|TEXT|1|''|0
  helper|TEXT|1|''|0
  reserved_at|TEXT|1||0
  refreshed_at|TEXT|0||0
  lease_expires_at|TEXT|1||0
  released_at|TEXT|0||0
  released_by|TEXT|0||0
  proof|TEXT|1|''|0
  task|TEXT|1|''|0
index attempts_active|attempts|CREATE UNIQUE INDEX attempts_active ON attempts(task_id) WHERE ended_at IS NULL
index detail_blocking|task_blocks|CREATE INDEX detail_blocking ON task_blocks(blocked_by,task_id)
index detail_events|events|CREATE INDEX detail_events ON events(task_id,kind,id DESC)
index detail_questions|human_requests|CREATE INDEX detail_questions ON human_requests(task_id,id DESC)
index events_actor|events|CREATE INDEX events_actor ON events(actor)
index events_filing_key|events|CREATE INDEX events_filing_key ON events((CASE WHEN json_valid(data) THEN json_extract(data, '$.idempotency_key') END)) WHERE kind = 'task_created'
index events_task|events|CREATE INDEX events_task ON events(task_id)
index exploration_events_exploration|exploration_events|CREATE INDEX exploration_events_exploration ON exploration_events(exploration_id, id)
index exploration_research_exploration|exploration_research|CREATE INDEX exploration_research_exploration ON exploration_research(exploration_id, round_n)
index exploration_rounds_open|exploration_rounds|CREATE INDEX exploration_rounds_open ON exploration_rounds(exploration_id) WHERE ended_at IS NULL
index explorations_repository|explorations|CREATE INDEX explorations_repository ON explorations(repository_key)
index fold_suggestions_repository|fold_suggestions|CREATE INDEX fold_suggestions_repository ON fold_suggestions(repository_key, dismissed_at)
index human_requests_keyed_answers|human_requests|CREATE INDEX human_requests_keyed_answers ON human_requests(answered_at) WHERE rule_key <> '' AND answered_at IS NOT NULL
index human_requests_step|human_requests|CREATE INDEX human_requests_step ON human_requests(step_plan, step_key, id DESC) WHERE step_plan IS NOT NULL
index issue_outbox_due|issue_outbox|CREATE INDEX issue_outbox_due ON issue_outbox(repository_key, next_at) WHERE done_at IS NULL AND parked_at IS NULL
index issue_outbox_parked|issue_outbox|CREATE INDEX issue_outbox_parked ON issue_outbox(parked_at, id) WHERE parked_at IS NOT NULL AND done_at IS NULL
index issue_outbox_task|issue_outbox|CREATE INDEX issue_outbox_task ON issue_outbox(task_id, op)
index mirror_repos_target|mirror_repos|CREATE INDEX mirror_repos_target ON mirror_repos(target_key)
index open_questions|human_requests|CREATE INDEX open_questions ON human_requests(task_id) WHERE answer IS NULL
index open_step_questions|human_requests|CREATE INDEX open_step_questions ON human_requests(step_plan, step_key) WHERE answer IS NULL AND step_plan IS NOT NULL
index plan_events_plan|plan_events|CREATE INDEX plan_events_plan ON plan_events(plan_id, id)
index plan_steps_open_launch|plan_steps|CREATE INDEX plan_steps_open_launch ON plan_steps(plan_id) WHERE kind = 'launch' AND observed_at IS NULL AND removed_at IS NULL
index plan_steps_task|plan_steps|CREATE INDEX plan_steps_task ON plan_steps(task_id) WHERE task_id IS NOT NULL
index plans_exploration|plans|CREATE INDEX plans_exploration ON plans(exploration_id) WHERE exploration_id IS NOT NULL
index plans_replaces|plans|CREATE INDEX plans_replaces ON plans(replaces) WHERE replaces IS NOT NULL
index plans_repository|plans|CREATE INDEX plans_repository ON plans(repository_key)
index reading_questions|prepared_readings|CREATE INDEX reading_questions ON prepared_readings(task_id, question_id)
index recent_completions|events|CREATE INDEX recent_completions ON events(kind,at)
index recent_endings|attempts|CREATE INDEX recent_endings ON attempts(agent,ended_at DESC)
index task_addenda_task|task_addenda|CREATE INDEX task_addenda_task ON task_addenda(task_id, id)
index task_issue_repo|task_issue|CREATE INDEX task_issue_repo ON task_issue(repository_key, number)
index task_paths_task|task_paths|CREATE INDEX task_paths_task ON task_paths(task_id)
index task_refs_task|task_refs|CREATE INDEX task_refs_task ON task_refs(task_id)
index task_relations_b|task_relations|CREATE INDEX task_relations_b ON task_relations(b)
index tasks_agent_state|tasks|CREATE INDEX tasks_agent_state ON tasks(assignment, state)
index tasks_awaiting_summary|tasks|CREATE INDEX tasks_awaiting_summary ON tasks(summary_tried_at, created_at, id) WHERE summary IS NULL
index tasks_drafted|tasks|CREATE INDEX tasks_drafted ON tasks(drafted_by) WHERE state = 'draft'
index tasks_folded_into|tasks|CREATE INDEX tasks_folded_into ON tasks(folded_into) WHERE folded_into IS NOT NULL
index tasks_held|tasks|CREATE INDEX tasks_held ON tasks(reserved_for) WHERE reserved_for <> ''
index worker_slots_held|worker_slots|CREATE INDEX worker_slots_held ON worker_slots(reserved_at) WHERE released_at IS NULL
index worker_slots_task|worker_slots|CREATE INDEX worker_slots_task ON worker_slots(task, reserved_at) WHERE task != ''
)";

}  // namespace kesh::work::testdata
