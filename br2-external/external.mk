include $(sort $(wildcard $(BR2_EXTERNAL_HALVANE_PATH)/package/*/*.mk))
