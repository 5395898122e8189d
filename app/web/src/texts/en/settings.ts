export default {
  notifications: {
    importDone: "Import finished",
    aiDone: "AI task finished",
    updateTitle: "New version available",
    updateBody: "Lorvix {{version}} has been downloaded; click “Install update” to continue",
  },
};
