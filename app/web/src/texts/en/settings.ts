export default {
  notifications: {
    aiDone: "AI task finished",
    updateTitle: "New version available",
    updateBody: "Lorvix {{version}} has been downloaded; click “Install update” to continue",
  },
};
