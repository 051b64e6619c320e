// The catalog's key list: every key the product uses, by prefix, with the
// number of keys each prefix has. Both catalog files must carry exactly these.
#include "i18n/key_list.h"

namespace ostrel::i18n::testing {

// Gives one row per prefix, with its key count and its names in a single comma-separated string.
// The full key is prefix, dot, name: "common" and "error" make "common.error". A name such as
// "title" may therefore recur under several prefixes, but not twice within one. The counts are
// written by hand as a cross-check on the names, and the catalog test compares the two. It tallies
// keys by prefix, so a prefix must not be split over two rows: 4 and 3 names under "backup" would
// be counted as 7 against each row.
const std::vector<PrefixKeys>& KeyList() {
  // The compiler joins neighbouring literals into one string, so a line that continues must end in
  // a comma and a space. Without them "log_dashboard_unreachable" and "log_send_failed" in the
  // sync row would fuse into one unknown name. A new key needs its name and a higher count in its
  // row, an entry in both the English and the French catalog, and the new total in the catalog
  // test, which expects the counts to add up to 502 and each file to hold that many entries.
  static const std::vector<PrefixKeys> list = {
      {"common", 4,
       "confirm_cancel, enter_quit, q_quit, error"},
      {"init", 29,
       "title, checking_identity, no_identity_found, confirm_generate_ed25519, "
       "generating_ed25519, no_age_key_found, age_key_needed_note, confirm_generate_age, "
       "generating_age, no_comm_key_found, comm_key_needed_note, confirm_generate_comm, "
       "generating_comm, identity_label, identity_ready, identity_auth_label, "
       "encryption_key_label, comm_key_label, directory_label, no_config_note, enroll_note, "
       "confirm_enroll, enrolling, already_enrolled, enroll_success, server_key_label, "
       "log_enroll_requested, log_enroll_failed, log_enroll_success"},
      {"status", 31,
       "title, checking, section_agent, section_service, section_connectivity, section_backups, "
       "version, system, no_identity, no_identity_hint, identity_label, enrolled_yes, "
       "enrolled_no, service_running, service_stopped, service_none, dashboard_reachable, "
       "dashboard_unreachable, backups_summary, backups_last, backups_none, backups_unavailable, "
       "backups_error, logs_on_stdout, no_recent_errors, recent_errors_header, refresh_quit, "
       "log_requested, log_dashboard_unreachable, storage_reachable, storage_unreachable"},
      {"list_backups", 27,
       "title, fetching, error_prefix, no_backups, header, col_id, col_type, col_database, "
       "col_created, col_size, col_status, checksum_label, filter_line, filter_all, "
       "filter_databases, filter_folders, no_backups_of_type, toggle_hint, navigate_quit, "
       "navigate_select, log_requested, log_dashboard_unreachable, log_failed, log_done, "
       "identity_not_found, connect_error, via_storage_note"},
      {"sync", 11,
       "title, syncing, dashboard_reachable, logs_sent_label, identity_not_found, "
       "dashboard_unreachable, send_logs_error, log_requested, log_dashboard_unreachable, "
       "log_send_failed, log_done"},
      {"tui", 1,
       "not_a_terminal"},
      {"restore", 53,
       "title, connecting, looking_up, backup_summary, target_new_label, confirm_restore, "
       "warning_title, warning_exists, warning_data_loss, warning_irreversible, "
       "confirm_understand, type_confirmation_title, type_confirmation_instruction, mismatch, "
       "type_confirm_cancel, running, done, target_label, duration_label, identity_not_found, "
       "dashboard_unreachable, fetch_error, not_found_error, invalid_target_name, log_requested, "
       "log_dashboard_unreachable, log_failed, log_done, stage_download, stage_checksum, "
       "stage_decrypt, stage_decompress, stage_done, err_decryption_key_missing, err_decryption, "
       "err_output_create, err_decompress, err_checksum_mismatch, err_download_token, err_download_too_large, "
       "err_download_status, err_download_write, err_missing_download_token, "
       "err_unexpected_response, err_transfer_auth_malformed, err_download, via_storage_note, "
       "log_via_storage, err_unsafe_path, err_extract, err_not_regular, err_destination_link, "
       "err_destination_protected"},
      {"main", 34,
       "root_short, version_short, init_short, run_short, status_short, list_backups_short, "
       "sync_short, restore_short, install_short, uninstall_short, readme_short, "
       "bootstrap_short, flag_dir, flag_config, flag_database_filter, flag_last, flag_target, "
       "flag_last_invalid, flag_install_config, flag_purge, invalid_backup_id, "
       "identity_not_found, agent_started, log_installation_id_failed, err_already_running, "
       "log_agent_already_connected_retry, log_lock_acquired, log_lock_failed, "
       "shutdown_requested, log_connect_failed, log_server_key_read_failed, log_not_enrolled, "
       "log_connection_lost, log_file_open_error"},
      {"config", 7,
       "err_read, err_parse, err_missing_fields, err_mkdir_logs, err_open_log, err_mkdir_temp, "
       "err_identity_dir_not_writable"},
      {"identity", 3,
       "err_invalid_age_key, err_invalid_comm_key, err_invalid_private_key_size"},
      {"bootstrap", 2,
       "err_missing_config, installed"},
      {"enroll", 7,
       "err_connect, err_generic, err_unexpected_response, err_missing_server_key, "
       "err_missing_comm_key, err_installation_id, err_invalid_server_key"},
      {"wsclient", 20,
       "err_challenge_invalid_response, err_challenge_failed, err_invalid_api_base_url, "
       "err_get_challenge, err_connect, err_join, err_join_refused, err_join_timeout, "
       "err_push_refused, err_push_server_timeout, err_push_timeout, log_socket_error, "
       "log_connected, log_heartbeat_failed, log_agent_id_cache_failed, log_handler_failed, "
       "log_event_dropped, log_callback_dropped, log_frame_dropped, err_push_connection_lost"},
      {"agentcmd", 122,
       "err_not_enrolled, err_invalid_envelope_type, err_incomplete_envelope, "
       "err_invalid_signature_encoding, err_invalid_signature, err_stale_timestamp, "
       "err_replayed_nonce, log_order_rejected, log_order_received, log_databases_push_failed, "
       "log_sibling_scan_decrypt_failed, log_sibling_scan_query_failed, "
       "log_sibling_databases_push_failed, log_invalid_run_backup_payload, "
       "log_invalid_test_connection_payload, log_invalid_list_server_databases_payload, "
       "log_server_databases_decrypt_failed, log_server_databases_query_failed, "
       "log_server_databases_push_failed, log_invalid_recovery_key_payload, "
       "log_recovery_key_generation_failed, log_recovery_key_push_failed, "
       "log_invalid_rotation_payload, log_rotation_key_generation_failed, "
       "log_rotation_decrypt_failed, log_rotation_encrypt_failed, "
       "log_rotation_confirmation_failed, log_rotation_commit_failed, log_rotation_done, "
       "log_identity_rotation_keygen_failed, log_identity_rotation_confirm_failed, "
       "log_identity_rotation_commit_failed, log_identity_rotation_done, "
       "log_invalid_reencrypt_payload, log_reencrypt_identity_missing, "
       "log_reencrypt_decrypt_failed, log_reencrypt_encrypt_failed, log_reencrypt_push_failed, "
       "log_test_result_push_failed, log_credential_encryption_failed, "
       "log_credentials_push_failed, log_retest_decryption_failed, "
       "log_credential_decryption_failed, err_credential_decryption_failed, "
       "err_unsupported_engine, err_upload, log_progress_push_failed, log_backup_failed, "
       "log_backup_credential_failed, log_failed_push_failed, log_completed_push_failed, "
       "err_upload_token, err_upload_status, err_unexpected_response, "
       "err_transfer_auth_malformed, err_missing_token, log_invalid_restore_payload, "
       "err_restore_output_path, log_restore_done, log_restore_into_database_done, "
       "err_restore_missing_source, err_restore_target_name, err_restore_create_database, "
       "err_restore_load, log_completed_restore_push_failed, log_restore_failed, "
       "log_failed_restore_push_failed, log_restore_progress_push_failed, "
       "log_invalid_update_payload, log_update_already_current, log_update_available, "
       "log_update_download_failed, log_update_checksum_failed, log_update_version_check_failed, "
       "log_update_verified, log_update_wait_timeout, log_update_apply_failed, "
       "log_update_applied, log_update_provenance_failed, log_guard_event_dropped, "
       "log_guard_push_failed, log_guard_status_dropped, log_update_completed_push_failed, "
       "log_update_restart_failed, log_update_exit_for_relaunch, log_update_failed_push_failed, "
       "err_update_download_failed, err_update_verification_failed, err_update_wait_timeout, "
       "err_update_apply_failed, log_uninstall_received, log_uninstall_wait_timeout, "
       "log_uninstall_ack_failed, log_uninstall_wipe_failed, log_decommissioned, "
       "log_tracker_start_failed, log_tracker_done_failed, log_tracker_scan_failed, "
       "log_interrupted_flush_failed, err_not_connected, err_too_many_orders, log_upload_retry, log_invalid_health_targets_payload, "
       "log_health_change_push_failed, err_readme_dir_required, readme_written, "
       "log_readme_write_failed, log_storage_config_bad_payload, "
       "log_storage_config_write_failed, log_storage_config_updated, log_storage_config_cleared, "
       "log_storage_config_ack_failed, log_safety_config_bad_payload, "
       "log_safety_config_write_failed, log_safety_config_updated, log_safety_config_cleared, "
       "log_safety_config_ack_failed, log_invalid_validate_folder_payload, "
       "log_folder_validation_push_failed, log_rotation_in_progress, err_storage_endpoint_not_url, "
       "err_safety_path_not_absolute"},
      {"resilience", 2,
       "log_temp_cleanup, log_temp_cleanup_failed"},
      {"backup", 7,
       "err_encryption_key_missing, err_encryption, err_write, err_dump, err_not_a_directory, err_changed, "
       "err_agent_dir"},
      {"catalog", 5,
       "err_list_backups, err_unexpected_response, err_missing_field, err_invalid_entry, "
       "err_not_found_in_storage"},
      {"dump", 6,
       "err_pg_isready, err_psql, err_psql_restore, err_mysql, err_mysql_restore, "
       "err_invalid_table_name"},
      {"dbtest", 4,
       "err_unsupported_engine, err_missing_host, err_missing_user, err_deadline"},
      {"menu", 13,
       "title, status, list_backups, restore, sync, init, install_service, uninstall_service, "
       "uninstall_all, quit, navigate_select, select_database_title, select_backup_title"},
      {"s3store", 4,
       "err_not_configured, err_ping, err_list, err_download"},
      {"service", 22,
       "err_unsupported_os, err_admin_required, err_service_new, err_restart, "
       "err_install_service, err_start_service, err_uninstall_service, err_remove_binary, "
       "err_remove_dir, err_useradd, err_userdel, err_user_lookup, err_mkdir, err_chmod, "
       "err_chown, err_provenance_pin, err_executable_path, err_no_config, err_read_file, "
       "err_write_file, err_config_link, err_config_not_file"},
      {"install", 15,
       "title, summary_user, summary_config, summary_data, summary_log, summary_binary, "
       "summary_service, confirm, running, done, user_created, unit_reinstalled, "
       "service_started, guard_started, guard_skipped"},
      {"uninstall", 11,
       "title, summary, data_kept_note, confirm, running, done, purged, purge_warning, "
       "purge_data_path, purge_type_prompt, purge_type_hint"},
      {"selfupdate", 8,
       "err_download, err_download_status, err_checksum_read, err_checksum_mismatch, "
       "err_version_check, err_version_mismatch, err_apply, err_rollback"},
      {"safety", 19,
       "short, status_short, status_title, os_label, kernel_label, lsm_label, btf_label, "
       "available, missing, block_available, block_unavailable, block_linux_only, "
       "remediation_title, remediation_step_current, remediation_step_grub, remediation_note, "
       "apparmor_note, program_loads, program_refused"},
      {"guard", 32,
       "cmd_short, err_linux_only, log_started, log_stopped, log_fail_open, log_binary_replaced, "
       "log_binary_replaced_no_relaunch, log_binary_watch_unavailable, log_path_rejected, "
       "err_socket_listen, log_listening, log_socket_chmod_failed, log_accept_failed, "
       "log_bad_message, log_policy_received, log_client_write_failed, log_policy_ack, "
       "log_policy_not_enforced, log_event, log_enforcer_noop, log_no_enforcement, "
       "log_enforce_failed, log_emit_failed, log_enforcer_ebpf, log_policy_enforced, "
       "log_map_put_failed, err_provenance, err_provenance_mismatch, log_provenance_ok, "
       "log_provenance_unmanaged, log_provenance_mismatch, log_provenance_error"},
      {"fs", 3,
       "err_link_refused, err_not_regular, err_hard_linked"},
  };
  // The list is a function-local static, built on the first call, even if several threads arrive
  // at once, and kept until the program exits. Callers share this one object by const reference,
  // so holding on to the reference or to an element is fine for as long as tests run, and repeated
  // calls cost no copy.
  return list;
}

}  // namespace ostrel::i18n::testing
